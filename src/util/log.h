// Console output. Log lines go to standard error, prefixed with the local
// date and time ("2026/12/14 08:16:28 "); progress lines go to standard output
// bare. Each call writes its whole line with one write so that lines of
// parallel tasks never interleave. Never pass secrets (token, passwords).
#pragma once

#include <string_view>

namespace util {

// Writes "<yyyy/mm/dd hh:mm:ss> <text>\n" to standard error.
void LogLine(std::string_view text);

// Writes "<text>\n" to standard output and flushes it.
void PrintLine(std::string_view text);

}  // namespace util
