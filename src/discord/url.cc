/*
 * Turns text into a checked Url, turns a Url back into text, and percent-encodes pieces for paths
 * and queries. ParseUrl fills a local Url step by step and returns at the first failed check, so a
 * caller gets either a complete value or an error. It lower-cases scheme and host, settles the
 * port and makes the target start with '/'; HostHeader and ToString rely on that form.
 */
#include "discord/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>

#include "util/host_port.h"

namespace discord {
namespace {

// The cast matters: std::tolower is undefined for a negative char, which bytes above 0x7f are
// where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

uint16_t DefaultPort(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: '/' is 0x2F, so 2 and 15 give "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool IsIpv4(const std::string& host) {
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool IsIpv6(const std::string& host) {
  in6_addr a;
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace

bool Url::host_is_ip() const { return IsIpv4(host) || IsIpv6(host); }

std::string Url::HostHeader() const {
  // Host "::1" with scheme ws and port 8080 gives "[::1]:8080"; with port 80 it gives "[::1]".
  std::string h = IsIpv6(host) ? "[" + host + "]" : host;
  if (port != DefaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string_view Url::path() const {
  std::string_view t = target;
  // Without a '?' find returns npos and the whole target is taken. The view points into `target`,
  // so it must not outlive this Url or a change to it.
  return t.substr(0, t.find('?'));
}

std::string Url::ToString() const { return scheme + "://" + HostHeader() + target; }

util::Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return util::Status::InvalidArgument("invalid URL \"" + std::string(text) + "\": " + std::string(why));
  };
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return bad("contains a space or control character");
  }
  Url url;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return bad("missing scheme");
  url.scheme = ToLower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return bad("unsupported scheme (http, https, ws or wss)");
  }
  std::string_view rest = text.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return bad("fragments are not allowed");
  // A query may follow the host directly: in "a.example?x=1" the authority ends at '?'.
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return bad("user info is not allowed");

  const util::HostPort split = util::SplitHostPort(authority);
  if (split.fault == util::HostPort::Fault::kUnclosedBracket) return bad("unterminated IPv6 address");
  if (split.fault == util::HostPort::Fault::kJunkAfterBracket) return bad("junk after IPv6 address");
  const std::string_view host = split.host;
  const std::string_view port = split.port;
  if (split.bracketed) {
    if (!IsIpv6(std::string(host))) return bad("bad IPv6 address");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("IPv6 addresses need brackets");
  }
  if (host.empty()) return bad("empty host");
  // A ':' can only come from a bracketed address here, since unbracketed hosts with one were
  // refused above.
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%')) {
      return bad("bad character in host");
    }
  }
  url.host = ToLower(host);
  if (port.empty()) {
    url.port = DefaultPort(url.scheme);
  } else {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits in range: "80x" leaves p at the 'x', "70000" exceeds 65535,
    // and a number too big for unsigned sets ec.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("bad port");
    }
    url.port = static_cast<uint16_t>(value);
  }
  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    // Keeps the target starting with a slash: "?x=1" becomes "/?x=1".
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

std::string EncodePathSegment(std::string_view segment) { return PercentEncode(segment); }

std::string EncodeQueryComponent(std::string_view text) { return PercentEncode(text); }

}  // namespace discord
