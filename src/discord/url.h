// Absolute URLs of the four schemes this client speaks: http, https, ws, wss.
// Enough of RFC 3986 for API bases and gateway addresses: scheme, host
// (name, IPv4 or bracketed IPv6), optional port, path and query. User info
// and fragments are refused rather than guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace discord {

struct Url {
  std::string scheme;  // lower case: "http", "https", "ws" or "wss"
  std::string host;    // lower case; an IPv6 address without its brackets
  uint16_t port = 0;   // the explicit port, else 80 (http, ws) or 443 (https, wss)
  std::string target;  // path and query as given, "/" when the URL has no path

  // https and wss: the connection must be TLS.
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // Whether `host` is an IP literal (then no SNI is sent and the certificate
  // is checked for the address, not a name).
  bool host_is_ip() const;
  // The Host header value: host, bracketed when IPv6, with ":port" unless the
  // port is the scheme's default.
  std::string HostHeader() const;
  // The path part of `target` (before any '?').
  std::string_view path() const;
  // "scheme://host[:port]target" again, normalised.
  std::string ToString() const;
};

// Parses `text`. Errors (InvalidArgument) name what is wrong: an unknown or
// missing scheme, an empty host, a bad port, user info, a fragment, or
// characters that cannot appear in a request line (spaces, controls).
util::Result<Url> ParseUrl(std::string_view text);

// Percent-encodes `segment` for use as one path segment: every byte outside
// the unreserved set (A-Z a-z 0-9 - . _ ~) becomes %XX, so no input can add a
// '/', '?', '#' or '%' of its own.
std::string EncodePathSegment(std::string_view segment);

// Percent-encodes a query component (key or value) the same way.
std::string EncodeQueryComponent(std::string_view text);

}  // namespace discord
