// Connection parameters of a MySQL/MariaDB server, parsed from a DSN text.
//
// Forms (user, password, host and database are percent-decoded; a password
// holding "@", "/", ":" or "?" is best written percent-encoded, although a
// raw "@" or "/" in it is tolerated):
//
//   mysql://USER:PASSWORD@HOST:PORT/DATABASE     TCP; PORT defaults to 3306,
//                                                 HOST may be [IPv6]
//   mysql://USER:PASSWORD@unix(PATH)/DATABASE    unix socket at PATH
//                                                 (absolute, or relative to
//                                                 the working directory)
//
// ":PASSWORD" and "USER:PASSWORD@" may be left out; an empty DATABASE (or a
// missing "/DATABASE") connects without selecting one. A query part may
// carry only "charset", "parseTime" and "loc"; they are accepted for
// familiarity and ignored, because utf8mb4, date-time values and the host's
// local zone are always in force.
//
// The password never appears in an error text of this module, nor in
// Describe().
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace mysql {

struct Dsn {
  std::string user;
  std::string password;
  std::string host;      // TCP host; empty for a unix socket
  unsigned port = 3306;  // TCP port
  std::string socket;    // unix socket path; empty for TCP
  std::string database;  // may be empty

  // "user@host:port/db" or "user@unix(path)/db": for messages, without the
  // password.
  std::string Describe() const;
};

// Parses `text`. Errors are InvalidArgument with a text that names the
// problem but never quotes any part of `text` (a DSN without "@" puts the
// password where the host and port are looked for).
util::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace mysql
