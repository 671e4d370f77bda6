#include "mysql/dsn.h"

#include <charconv>

#include "util/host_port.h"

namespace mysql {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. `what` names the part for the error text; the
// part's content is never quoted (it may be the password).
util::Result<std::string> PercentDecode(std::string_view in, const char* what) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return util::Status::InvalidArgument(std::string("invalid DSN: bad percent escape in the ") + what);
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

util::Status Invalid(std::string msg) { return util::Status::InvalidArgument("invalid DSN: " + msg); }

}  // namespace

std::string Dsn::Describe() const {
  std::string out = user + "@";
  if (!socket.empty()) {
    out += "unix(" + socket + ")";
  } else if (host.find(':') != std::string::npos) {
    out += "[" + host + "]:" + std::to_string(port);
  } else {
    out += host + ":" + std::to_string(port);
  }
  return out + "/" + database;
}

util::Result<Dsn> ParseDsn(std::string_view text) {
  constexpr std::string_view kScheme = "mysql://";
  if (text.substr(0, kScheme.size()) != kScheme) {
    return Invalid("it must start with \"mysql://\"");
  }
  std::string_view rest = text.substr(kScheme.size());

  // The query part starts at the last "?" after the last "@" (a raw "?" in
  // the password must not be taken for it).
  size_t at = rest.rfind('@');
  size_t after_user = at == std::string_view::npos ? 0 : at + 1;
  std::string_view query;
  size_t q = rest.find('?', after_user);
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  Dsn dsn;
  std::string_view address = rest.substr(after_user);
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon), "user name");
    if (!user.ok()) return user.status();
    dsn.user = std::move(user.value());
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1), "password");
      if (!password.ok()) return password.status();
      dsn.password = std::move(password.value());
    }
  }

  // Address: unix(PATH) or HOST[:PORT] or [IPv6][:PORT]; then /DATABASE.
  std::string_view path;
  if (address.substr(0, 5) == "unix(") {
    size_t close = address.find(')');
    if (close == std::string_view::npos) return Invalid("missing \")\" after the socket path");
    auto socket = PercentDecode(address.substr(5, close - 5), "socket path");
    if (!socket.ok()) return socket.status();
    dsn.socket = std::move(socket.value());
    if (dsn.socket.empty()) return Invalid("empty socket path");
    path = address.substr(close + 1);
    if (!path.empty() && path.front() != '/') return Invalid("expected \"/\" after the socket path");
  } else {
    size_t slash = address.find('/');
    std::string_view hostport = address.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
    const util::HostPort split = util::SplitHostPort(hostport);
    if (split.fault == util::HostPort::Fault::kUnclosedBracket) {
      return Invalid("missing \"]\" after the IPv6 address");
    }
    if (split.fault == util::HostPort::Fault::kJunkAfterBracket) {
      return Invalid("expected \":\" after the IPv6 address");
    }
    if (split.has_port && split.port.empty()) return Invalid("empty port");
    const std::string_view host = split.host;
    const std::string_view port = split.port;
    auto decoded_host = PercentDecode(host, "host");
    if (!decoded_host.ok()) return decoded_host.status();
    dsn.host = std::move(decoded_host.value());
    if (dsn.host.empty()) return Invalid("missing host");
    if (!port.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
        return Invalid("the port is not a number between 1 and 65535");
      }
      dsn.port = value;
    }
  }

  if (!path.empty()) {
    auto database = PercentDecode(path.substr(1), "database name");
    if (!database.ok()) return database.status();
    dsn.database = std::move(database.value());
    if (dsn.database.find('/') != std::string::npos) return Invalid("database name holds \"/\"");
  }

  // Query: only the options that are always in force anyway.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    std::string_view key = item.substr(0, item.find('='));
    if (key != "charset" && key != "parseTime" && key != "loc") {
      return Invalid("unsupported query parameter (only charset, parseTime and loc are accepted)");
    }
  }
  return dsn;
}

}  // namespace mysql
