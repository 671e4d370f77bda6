#include "bot/bad_words.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "util/unicode.h"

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

TEST(BadWordFilter, BoundariesMatchWholeWordsAndStarredWordStarts) {
  for (BadWordMode mode : {BadWordMode::kExact, BadWordMode::kNormalized}) {
    SCOPED_TRACE(mode == BadWordMode::kExact ? "exact" : "normalized");
    ExpectCases(BadWordOptions{.mode = mode, .boundaries = true}, {
        {{"mal"}, "sen tam bir MAL mısın", true},
        {{"mal"}, "mal.", true},
        {{"mal"}, "(mal)", true},
        {{"mal"}, "malzeme normal kemal", false},   // inside longer words
        {{"mal"}, "malsın", false},                  // a suffix needs the star
        {{"salak*"}, "salaksın sen", true},
        {{"salak*"}, "Salak", true},
        {{"salak*"}, "pasalak", false},              // a word start only
        {{"orospu çocuğu"}, "tam bir orospu  çocuğu!", true},
        {{"orospu çocuğu"}, "orospu çocuğudur", false},
        {{"it"}, "it", true},
        {{"it"}, "edit kit", false},
        {{"  kötü  "}, "çok kötü", true},            // blanks around a stored word do not count
        {{"..."}, "...", false},                      // nothing to match on: left out
    });
  }
}

TEST(BadWordFilter, NormalizedModeCatchesEvasions) {
  const BadWordOptions normalized{.mode = BadWordMode::kNormalized};
  ExpectCases(normalized, {
      {{"küfür"}, "k\u200bü\u200bf\u200bü\u200br", true},   // zero-width characters
      {{"küfür"}, "k\u00adüfür", true},                         // soft hyphen
      {{"küfür"}, "k.ü.f.ü.r", true},
      {{"küfür"}, "k ü f ü r", true},
      {{"küfür"}, "küüüfüüürrr", true},
      {{"küfür"}, "kufur", true},                                // missing diacritics
      {{"KÜFÜR"}, "küfür", true},
      {{"salak"}, "s\u0430l\u0430k", true},                    // Cyrillic а
      {{"salak"}, "5@l4k", true},                                // a run that starts the word
      {{"salak"}, "s@l4k", true},
      {{"siktir"}, "s1kt1r", true},
      {{"amk"}, "@mk", true},
      {{"yarrak"}, "yarak", true},                               // repeated letters on both sides
      {{"amına"}, "AMINA", true},                                // a stored ı matches I and i
      {{"amına"}, "amina", true},
      {{"sik"}, "sık sık", false},                               // a stored i never matches ı
      {{"sik*"}, "şikayet", false},                              // nor a stored s a typed ş
      {{"sik"}, "SİK", true},
      {{"küfür"}, "küfur kufür", true},                          // each letter either way
      {{"kufur"}, "küfür", false},
      {{"salak*"}, "salaksın", true},                            // the star is ignored without boundaries
      {{"amına koyayım"}, "aminakoyayim", true},                 // a phrase written as one word
  });
  ExpectCases(BadWordOptions{.mode = BadWordMode::kNormalized, .boundaries = true}, {
      {{"amına koyayım"}, "a.m.ı.n.a k.o.y.a.y.ı.m", true},
      {{"amına koyayım"}, "AMINA KOYAYIM", true},
      {{"amına koyayım"}, "amına koyayımdır", false},
  });
  // Folding on both sides (for comparison only) makes "şikayet" and "sık" match.
  ExpectCases(BadWordOptions{.mode = BadWordMode::kNormalized, .turkish = util::TurkishLetters::kFold}, {
      {{"sik"}, "sık sık", true},
      {{"sik*"}, "şikayet", true},
      {{"amına"}, "amina", true},
      {{"kufur"}, "küfür", true},
  });
  ExpectCases(BadWordOptions{.mode = BadWordMode::kNormalized, .turkish = util::TurkishLetters::kFoldButDotless}, {
      {{"sik"}, "sık sık", false},
      {{"sik*"}, "şikayet", true},
      {{"amına"}, "amina", true},
  });
  // Exact mode keeps today's plain test.
  ExpectCases(BadWordOptions{}, {
      {{"küfür"}, "k.ü.f.ü.r", false},
      {{"küfür"}, "kufur", false},
      {{"sik"}, "SIK", true},
  });
}

TEST(BadWordFilter, PrepareLeavesTheMessageAlone) {
  const std::string content = "K\u200bÜFÜR  Mesaj";
  const std::string copy = content;
  const BadWordFilter f = compileBadWords({"küfür"}, {.mode = BadWordMode::kNormalized}).filter;
  EXPECT_TRUE(f.Matches(content));
  EXPECT_EQ(content, copy);
  EXPECT_EQ(BadWordFilter::Prepare(content, f.options()), " küfür mesaj ");
  EXPECT_EQ(BadWordFilter::Prepare(content, {}), "k\u200büfür  mesaj");  // exact: SimpleLower
}

// Any stored word of two or more letters, in any case, is found where a
// message holds it as a word of its own, in every setting; random bytes
// never break the preparation.
TEST(BadWordFilter, RandomWordsAreFoundWhereTheyStand) {
  const char* const letters[] = {"a", "b", "c", "ç", "d", "e", "g", "ğ", "h", "ı", "i", "k", "l", "m", "n",
                                 "o", "ö", "p", "r", "s", "ş", "t", "u", "ü", "v", "y", "z", "A", "Ç", "I",
                                 "İ", "Ş", "Ü", "Ö", "Ğ", "K"};
  std::mt19937 r(11);
  auto word = [&] {
    std::string w;
    const int n = 2 + static_cast<int>(r() % 7);
    for (int i = 0; i < n; ++i) w += letters[r() % std::size(letters)];
    return w;
  };
  const BadWordOptions settings[] = {{BadWordMode::kExact, false},
                                     {BadWordMode::kExact, true},
                                     {BadWordMode::kNormalized, false},
                                     {BadWordMode::kNormalized, true}};
  for (int round = 0; round < 300; ++round) {
    const std::string w = word();
    const std::string content = word() + " " + w + ", " + word();
    for (const BadWordOptions& o : settings) {
      EXPECT_TRUE(compileBadWords({w}, o).filter.Matches(content))
          << "[" << w << "] in \"" << content << "\", mode " << static_cast<int>(o.mode) << ", boundaries "
          << o.boundaries;
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(r() % 40, '\0');
    for (char& b : bytes) b = static_cast<char>(r());
    for (const BadWordOptions& o : settings) {
      const std::string p = BadWordFilter::Prepare(bytes, o);
      if (o.mode == BadWordMode::kNormalized || o.boundaries) {
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.front(), ' ');
        EXPECT_EQ(p.back(), ' ');
      }
    }
  }
}

// The exact mode lower-cases the content as the automaton reads it; the
// answer is that of lower-casing the whole content and looking for every
// lower-cased word in it, for texts of Turkish and ASCII letters in both
// cases, characters whose lower case is longer or shorter than they are,
// four-byte characters, stray bytes and characters cut at the end, against
// short and long lists of words, and of byte runs cut from lower-cased
// text (which may start or end inside a character).
TEST(BadWordFilter, ExactModeAgreesWithLowerCasingThenSearching) {
  const char* const pieces[] = {"a", "e", "i", "k", "l", "m", "r", "s", "z", "A", "E", "K", "S", "Z", "I",
                                "ç", "ğ", "ı", "ö", "ş", "ü", "İ", "Ş", "Ğ", "Ü", "Ö", "Ç", "\u023A", "\u2C65",
                                "\u212A", "\U0001F600", "\U00010400", " ", ".", "\xC4", "\xB0", "\xFF", "\xE2\x82"};
  std::mt19937 r(12);
  auto text = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += pieces[r() % std::size(pieces)];
    return t;
  };
  auto lowerFind = [](const std::string& content, const std::vector<std::string>& words) {
    const std::string lowered = util::SimpleLower(content);
    for (const std::string& w : words) {
      if (util::SplitWhitespace(w).empty()) continue;  // blank rows are left out
      if (lowered.find(util::SimpleLower(w)) != std::string::npos) return true;
    }
    return false;
  };
  int hits = 0, misses = 0;
  for (int round = 0; round < 60; ++round) {
    const bool large = round % 6 == 0;
    std::vector<std::string> words;
    const size_t count = large ? 4000 : 1 + r() % 50;
    for (size_t i = 0; i < count; ++i) {
      if (r() % 4 == 0) {  // a byte run of lower-cased text
        const std::string lowered = util::SimpleLower(text(8));
        const size_t from = r() % lowered.size();
        words.push_back(lowered.substr(from, 2 + r() % 5));
      } else {
        words.push_back(text(2 + r() % 4));
      }
    }
    const BadWordFilter f = compileBadWords(words, BadWordOptions{}).filter;
    for (int t = 0; t < 40; ++t) {
      std::string content = text(r() % (t % 4 == 0 ? 1200 : 60));
      if (t % 3 == 0) {  // a word in the text, in any case
        std::string w = words[r() % words.size()];
        if (r() % 2) w = w.substr(0, w.size() - 1);
        content.insert(r() % (content.size() + 1), w);
      }
      const bool want = lowerFind(content, words);
      ASSERT_EQ(f.Matches(content), want) << "round " << round << ", " << words.size() << " words";
      ASSERT_EQ(f.MatchesPrepared(BadWordFilter::Prepare(content, f.options())), want);
      (want ? hits : misses)++;
    }
  }
  EXPECT_GT(hits, 300);
  EXPECT_GT(misses, 300);
}

// A piece of the lowered text is scanned as two halves side by side: a
// word is found at every place, across the halves' meeting point and the
// pieces' ends, after text that keeps the automaton deep in a partial
// match; and text holding only partial matches is no hit. With a long word
// on the list too, shorter texts are scanned in one run.
TEST(BadWordFilter, AWordIsFoundAtEveryPlaceOfTheText) {
  const std::string word = "abcdefghij";
  const std::vector<std::vector<std::string>> lists = {{word}, {word, std::string(40, 'q') + "x"}};
  for (const std::vector<std::string>& list : lists) {
    const BadWordFilter f = compileBadWords(list, BadWordOptions{}).filter;
    for (size_t length : {100, 131, 200, 511, 512, 513, 600, 1030}) {
      std::string filler;
      while (filler.size() < length) filler += "abcdefghi";  // the word but its last letter
      filler.resize(length);
      ASSERT_FALSE(f.Matches(filler)) << length;
      for (size_t at = 0; at <= length; ++at) {
        std::string content = filler;
        content.insert(at, at % 2 ? "ABCDEFGHIJ" : word);
        ASSERT_TRUE(f.Matches(content)) << list.size() << " words, length " << length << ", at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace bot
