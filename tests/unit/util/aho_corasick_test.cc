#include "util/aho_corasick.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/unicode.h"

namespace util {
namespace {

// The reference: every pattern tested on its own.
bool NaiveContainsAny(std::string_view text, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

TEST(AhoCorasick, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    bool want;
  } cases[] = {
      {{}, "", false},
      {{}, "anything", false},
      {{""}, "", true},  // the empty pattern occurs everywhere
      {{""}, "abc", true},
      {{"abc", ""}, "x", true},
      {{"abc"}, "", false},
      {{"abc"}, "abc", true},
      {{"abc"}, "xxabcxx", true},
      {{"abc"}, "ab", false},
      {{"abc"}, "abdabc", true},
      {{"abc"}, "aabbcc", false},
      {{"b", "abcd"}, "abx", true},           // a short pattern inside a long one's prefix
      {{"abcd", "bcx"}, "abcx", true},        // the match continues along the failure link
      {{"abcd", "bcx"}, "abcy", false},
      {{"aaab"}, "aaaaaab", true},            // failure inside a run of one letter
      {{"he", "she", "his", "hers"}, "ushers", true},
      {{"he", "she", "his", "hers"}, "uhi", false},
      {{"küfür"}, "bu bir küfür", true},      // multi-byte UTF-8
      {{"küfür"}, "bu bir kufur", false},
      {{"ı"}, "i", false},                    // bytes, not letters
      {{std::string("\0b", 2)}, std::string("a\0b", 3), true},  // NUL is a byte like any other
      {{"\xff\xfe"}, "\x01\xff\xfe", true},
      {{"abc", "abc"}, "zabcz", true},        // duplicates
  };
  for (const Case& c : cases) {
    AhoCorasick m(c.patterns);
    EXPECT_EQ(m.ContainsAny(c.text), c.want) << "text \"" << c.text << "\"";
    EXPECT_EQ(NaiveContainsAny(c.text, c.patterns), c.want) << "reference disagrees on \"" << c.text << "\"";
  }
}

// Random patterns and texts over small alphabets (so that overlaps,
// prefixes, suffixes and repeats are common), compared with the reference,
// with the whole automaton dense, with only the start state dense, and in
// between.
TEST(AhoCorasick, AgreesWithNaiveScanOnRandomInputs) {
  std::mt19937 rng(20240607);
  const std::string alphabets[] = {"ab", "abc", "abcdefgh", std::string("a\0\x80\xff", 4)};
  const size_t budgets[] = {0, 64, 4096, AhoCorasick::kDefaultDenseBudgetBytes};
  auto randomString = [&](const std::string& alphabet, size_t maxLen) {
    std::string s(std::uniform_int_distribution<size_t>(0, maxLen)(rng), ' ');
    for (char& ch : s) ch = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  int hits = 0, misses = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = alphabets[round % 4];
    std::vector<std::string> patterns;
    const size_t count = std::uniform_int_distribution<size_t>(1, 30)(rng);
    for (size_t i = 0; i < count; ++i) {
      std::string p = randomString(alphabet, 8);
      if (p.empty()) p = alphabet.substr(0, 1);  // empty patterns are covered by the table
      patterns.push_back(p);
    }
    for (size_t budget : budgets) {
      AhoCorasick m(patterns, budget);
      for (int t = 0; t < 30; ++t) {
        const std::string text = randomString(alphabet, 40);
        const bool want = NaiveContainsAny(text, patterns);
        ASSERT_EQ(m.ContainsAny(text), want) << "round " << round << " budget " << budget;
        (want ? hits : misses)++;
      }
    }
  }
  // Both answers must have been exercised plenty.
  EXPECT_GT(hits, 1000);
  EXPECT_GT(misses, 1000);
}

// Transitions held in 16 bits (while the dense rows' entries plus the
// sparse states stay below 65,535) and in 32 bits, with and without sparse
// states, answer alike.
TEST(AhoCorasick, BothTransitionWidthsAgreeWithNaiveScan) {
  std::mt19937 rng(20240608);
  auto randomString = [&](int alphabet, size_t minLen, size_t maxLen) {
    std::string s(std::uniform_int_distribution<size_t>(minLen, maxLen)(rng), ' ');
    for (char& ch : s) ch = static_cast<char>('0' + std::uniform_int_distribution<int>(0, alphabet - 1)(rng));
    return s;
  };
  struct Shape {
    size_t patterns;
    int alphabet;
    size_t budget;
    bool narrow;
  } shapes[] = {
      {40, 6, AhoCorasick::kDefaultDenseBudgetBytes, true},
      {40, 6, 0, true},
      {3000, 60, AhoCorasick::kDefaultDenseBudgetBytes, false},
      {3000, 60, 256 << 10, false},
      {3000, 60, 4096, true},
      {3000, 60, 0, true},
  };
  for (const Shape& shape : shapes) {
    std::vector<std::string> patterns;
    for (size_t i = 0; i < shape.patterns; ++i) patterns.push_back(randomString(shape.alphabet, 3, 7));
    AhoCorasick m(patterns, shape.budget);
    EXPECT_EQ(m.narrow(), shape.narrow) << shape.patterns << " patterns, budget " << shape.budget;
    if (shape.budget < AhoCorasick::kDefaultDenseBudgetBytes || shape.patterns > 1000) {
      EXPECT_LT(m.dense_state_count(), m.state_count());  // some states are sparse
    }
    int hits = 0;
    for (int t = 0; t < 300; ++t) {
      std::string text = randomString(shape.alphabet, 0, 200);
      if (t % 3 == 0) {  // plant a pattern, or most of one
        const std::string& p = patterns[rng() % patterns.size()];
        text.insert(rng() % (text.size() + 1), t % 2 ? p : p.substr(0, p.size() - 1));
      }
      const bool want = NaiveContainsAny(text, patterns);
      ASSERT_EQ(m.ContainsAny(text), want) << "budget " << shape.budget << ", text " << text;
      hits += want;
    }
    EXPECT_GT(hits, 50);
    EXPECT_LT(hits, 290);
  }
}

TEST(AhoCorasick, DenseBudgetDecidesTheLayoutNotTheAnswer) {
  const std::vector<std::string> patterns = {"merhaba", "merkez", "erkek", "kek", "haber"};
  AhoCorasick allSparse(patterns, 0);
  AhoCorasick allDense(patterns, 1 << 30);
  EXPECT_EQ(allSparse.dense_state_count(), 1u);  // the start state always has a row
  EXPECT_EQ(allDense.dense_state_count(), allDense.state_count());
  for (const char* text : {"merhabalar", "merkezde", "erke", "kekik", "haberler", "hab er", ""}) {
    EXPECT_EQ(allSparse.ContainsAny(text), allDense.ContainsAny(text)) << text;
    EXPECT_EQ(allDense.ContainsAny(text), NaiveContainsAny(text, patterns)) << text;
  }
}

// The way the message filter uses it: a stored lower-case word hits the
// same word in capitals once the text is lower-cased with the simple
// mapping; a stored word holding dotless ı never matches a capital I.
TEST(AhoCorasick, OnSimpleLowerCasedText) {
  AhoCorasick m({"salak", "ıslak"});
  EXPECT_TRUE(m.ContainsAny(SimpleLower("SEN SALAKSIN")));
  EXPECT_FALSE(m.ContainsAny(SimpleLower("ISLAK")));  // I lowers to i, not ı
  EXPECT_TRUE(m.ContainsAny(SimpleLower("ıslak")));
  EXPECT_TRUE(m.ContainsAny(SimpleLower("Salak")));
}

}  // namespace
}  // namespace util
