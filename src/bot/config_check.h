// The operator's check of a config file (`muhafiz --check-config`): reads
// the file by the rules of loadConfig without connecting anywhere and lists
// every problem found, not just the first.
//
// Errors are what keeps the bot from starting or running as configured: the
// file cannot be read or decoded, a value of the wrong type (each such key
// on its own), the token empty or its placeholder, a staff role that is not
// a Discord ID, a database DSN that does not parse, a metrics address that
// does not parse. Warnings name features left off (their channel or role
// empty or a placeholder), ticket-desk settings missing, IDs that cannot be
// Discord IDs and a lifted rate limiter.
//
// No problem text quotes a value of the file (a value may be the token or
// the database password): keys are named by their canonical spelling.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bot {

struct ConfigProblem {
  bool error = false;  // false: a warning
  std::string text;
};

// Every problem of the config file at `path`, errors first.
std::vector<ConfigProblem> checkConfig(const std::string& path);

// Runs the check and prints one line per problem ("HATA: ..." or
// "UYARI: ...") and a summary line to `out`. Returns the exit status: 1
// when there is an error, else 0.
int runConfigCheck(const std::string& path, std::FILE* out);

}  // namespace bot
