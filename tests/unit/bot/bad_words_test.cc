#include "bot/bad_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bot {
namespace {

struct Case {
  std::vector<std::string> words;
  std::string content;
  bool want;
};

void ExpectCases(const BadWordOptions& options, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const BadWordFilter f = compileBadWords(c.words, options).filter;
    std::string list;
    for (const std::string& w : c.words) list += "[" + w + "]";
    EXPECT_EQ(f.Matches(c.content), c.want) << list << " in \"" << c.content << "\"";
  }
}

// Exact mode: the stored word lower-cased with the content's own mapping,
// looked for as a substring; rows that would match everything are left out.
TEST(BadWordFilter, ExactModeLowerCasesStoredWordsAndSkipsBlankRows) {
  ExpectCases(BadWordOptions{}, {
      {{"Kötü"}, "bu kötü bir şey", true},   // a stored capital
      {{"Kötü"}, "BU KÖTÜ", true},
      {{"BÜYÜK"}, "büyük", true},
      {{"İSTANBUL"}, "istanbul", true},      // İ and I both become i, as in the content
      {{"ISTANBUL"}, "İstanbul", true},
      {{"KIZ"}, "kız", false},               // I is i, never ı (both sides alike)
      {{"KIZ"}, "kiz", true},
      {{"kötü"}, "kötülük", true},           // still a substring test
      {{""}, "tamamen temiz", false},        // an empty row matches nothing
      {{"   "}, "tamamen temiz", false},     // nor does a blank one
      {{"\t\n"}, "a\tb\n", false},
      {{"", "kötü"}, "temiz", false},
      {{"", "kötü"}, "KÖTÜ", true},          // the other rows still work
      {{"salak*"}, "salaksın", true},        // without boundaries a trailing * is ignored
      {{"*"}, "temiz", false},
      {{}, "herhangi", false},
  });
  const CompiledBadWords c = compileBadWords({"", "  ", "kötü", "\t"}, BadWordOptions{});
  EXPECT_EQ(c.skipped, 3u);
  EXPECT_EQ(c.filter.pattern_count(), 1u);
}

}  // namespace
}  // namespace bot
