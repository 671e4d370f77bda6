#include "util/match_form.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(MatchForm, WordsOnlyLowerCasesAndMarksWordEdges) {
  const MatchFormOptions words{.normalize = false};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", " "},
      {"  ...  ", " "},
      {"Bu KÖTÜ, çok-kötü!", " bu kötü çok kötü "},
      {"İSTANBUL ISPARTA", " istanbul isparta "},   // the simple mapping: both i
      {"k.ü.f.ü.r", " k ü f ü r "},                // no joining, no folding
      {"küüüfür 4mk", " küüüfür 4mk "},
      {"a\xff" "b", " a b "},                      // invalid bytes separate words
  };
  for (const Case& c : cases) EXPECT_EQ(MatchForm(c.in, words), c.want) << c.in;
}

// Each disguise of the normalised form on its own, and what it must leave
// alone.
TEST(MatchForm, NormalizedUndoesDisguises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", " "},
      {"Küfür", " küfür "},                                   // Turkish letters kept, lower case
      {"ÇĞIÖŞÜİ çğıöşüi âîûé", " çğiöşüi çğıöşüi aiue "},     // other marked letters folded
      {"k\u200bü\u200cf\u200dü\u2060r\ufeff k\u00adufur", " küfür kufur "},  // invisible characters
      {"\u043a\u0443\u0440\u0430\u0442", " \u043aypa\u0442 "},  // Cyrillic курат: only ICU's look-alikes
      {"s\u0430l\u0430k \u03bf\u03c1", " salak op "},         // Cyrillic а, Greek ο ρ
      {"ｓａｌａｋ", " salak "},                                // full width (NFKC)
      {"k.ü.f.ü.r ve k ü f ü r ve k-u-f-u-r", " küfür ve küfür ve kufur "},
      {"k.ü.f.ü.r k ü f ü r", " küfürküfür "},                 // all one-letter words: one word
      {"ben o ve bu", " ben o ve bu "},                        // one-letter word beside longer ones
      {"a q", " aq "},
      {"küüüüfüürrr", " küfür "},                              // repeated letters
      {"k4lt4k s1k3r1m @mk 5ik $ik", " kaltak sikerim amk sik sik "},
      {"salak! 100 5 kişi 2024 $5", " salak 100 5 kişi 2024 5 "},  // off letters: kept or separating
      {"4 3 1 0", " 4 3 1 0 "},
      {"p3z0 k4hp3 mp3 ipv4 @mın@ 3$", " pezo kahpe mpe ipva amına 3 "},  // ending a word after a letter
      {"$ 1 k ve s.1.k ve 1 k", " sik ve sik ve ik "},          // lone ones among one-letter words
      {"madde 1 ve $ işareti 5 3 1", " made 1 ve işareti 5 3 1 "},
      {"sık sik SIK", " sık sik sik "},                        // ı kept; I is i
      {"ISIRGAN ısırgan", " isirgan ısırgan "},
      {"ab\xff" "cd", " ab cd "},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchForm(c.in), c.want) << c.in;
  EXPECT_EQ(MatchForm("Şık ılık ÇÖP", {.normalize = true, .turkish = TurkishLetters::kFold}), " sik ilik cop ");
  EXPECT_EQ(MatchForm("Şık ılık ÇÖP", {.normalize = true, .turkish = TurkishLetters::kFoldButDotless}),
            " sık ılık cop ");
}

}  // namespace
}  // namespace util
