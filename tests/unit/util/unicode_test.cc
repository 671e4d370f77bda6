// SimpleLower against ICU's mapping taken one code point at a time, for
// every code point and for the bytes around them.
#include "util/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>

namespace util {
namespace {

std::string Utf8(UChar32 c) {
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
  return std::string(buf, n);
}

// The mapping one character at a time, the slow and obvious way.
std::string Reference(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.append(s, start, i - start);
    } else {
      out += Utf8(u_tolower(c));
    }
  }
  return out;
}

TEST(SimpleLower, EveryCodePointLowersAsICUSays) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    const std::string one = Utf8(c);
    ASSERT_EQ(SimpleLower(one), Utf8(u_tolower(c))) << "U+" << std::hex << c;
  }
}

TEST(SimpleLower, TurkishTextAndInvalidBytes) {
  EXPECT_EQ(SimpleLower("İSTANBUL'DA IŞIK ÇOK GÜZEL, Ağaç ÖĞRENCİ"), "istanbul'da işik çok güzel, ağaç öğrenci");
  EXPECT_EQ(SimpleLower(std::string("A\xC3") + "B"), std::string("a\xC3") + "b");  // a lead byte alone
  EXPECT_EQ(SimpleLower(std::string("\xC0\xAF" "Z")), std::string("\xC0\xAF" "z"));  // overlong form
  EXPECT_EQ(SimpleLower(std::string("\xED\xA0\x80")), std::string("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(SimpleLower(std::string("Ş\xC5")), std::string("ş\xC5"));  // cut at the end
  EXPECT_EQ(SimpleLower(""), "");
  // Lower cases longer than their characters (U+023A: two bytes, U+2C65:
  // three), followed by ASCII: the text grows.
  EXPECT_EQ(SimpleLower("\u023A\u023A\u023AABC\u023E"), "\u2C65\u2C65\u2C65abc\u2C66");
}

// Random mixtures of ASCII, two-, three- and four-byte characters and stray
// bytes agree with the reference as a whole.
TEST(SimpleLower, RandomTextsAgreeWithTheReference) {
  std::mt19937 gen(20);
  const UChar32 picks[] = {'A', 'z', ' ', 0x130, 0x131, 0xC7, 0x15E, 0x11E, 0x23A, 0x391, 0x410, 0x1E9E, 0x2C6F,
                           0xFF21, 0x10400, 0x1F600};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(gen() % 40);
    for (int k = 0; k < n; ++k) {
      const unsigned r = gen() % 10;
      if (r < 7) {
        s += Utf8(picks[gen() % (sizeof picks / sizeof picks[0])]);
      } else if (r < 9) {
        s += static_cast<char>(gen() % 128);
      } else {
        s += static_cast<char>(0x80 + gen() % 128);  // a stray byte
      }
    }
    ASSERT_EQ(SimpleLower(s), Reference(s)) << round;
  }
}

// ASCII is lowered eight bytes at a time up to the first byte that is not
// ASCII: runs of every length, holding every ASCII byte at every place
// (the letters' edges '@', 'A', 'Z', '[' among them), then a character of
// two bytes; and in the reader, runs that reach across a piece's end.
TEST(SimpleLower, AsciiRunsOfEveryLengthAgreeWithTheReference) {
  for (int run = 0; run <= 24; ++run) {
    for (int first = 0; first < 128; ++first) {
      std::string s;
      for (int k = 0; k < run; ++k) s += static_cast<char>((first + k * 37) % 128);
      s += "İ";
      for (int k = 0; k < run; ++k) s += static_cast<char>((first + k * 11) % 128);
      s += "Ş";
      ASSERT_EQ(SimpleLower(s), Reference(s)) << "run " << run << ", first " << first;
    }
  }
  for (int gap = 5; gap < 40; gap += 3) {
    std::string s;
    for (int k = 0; s.size() < 3000; ++k) s += (k % gap == gap - 1) ? std::string("Ç") : std::string(1, "AbZ@[z"[k % 6]);
    SimpleLowerReader reader(s);
    std::string joined;
    for (std::string_view piece = reader.Next(); !piece.empty(); piece = reader.Next()) joined += piece;
    ASSERT_EQ(joined, Reference(s)) << "gap " << gap;
  }
}

// The reader's pieces joined are SimpleLower's result, on texts long enough
// to need several pieces, with characters cut by a piece's end, lower cases
// longer (U+023A) and shorter (U+0130) than their characters, and stray
// bytes at every place.
TEST(SimpleLowerReader, PiecesJoinedAreSimpleLower) {
  std::mt19937 gen(21);
  const UChar32 picks[] = {'A', 'z', ' ', 0x130, 0x131, 0xC7, 0x15E, 0x11E, 0x23A, 0x23E, 0x410, 0x1E9E, 0x2C6F,
                           0x212A, 0x10400, 0x1F600};
  for (int round = 0; round < 500; ++round) {
    std::string s;
    const int n = static_cast<int>(gen() % 1500);
    const bool growing = round % 5 == 0;  // mostly U+023A: the text grows by half
    for (int k = 0; k < n; ++k) {
      const unsigned r = gen() % 10;
      if (growing && r < 8) {
        s += Utf8(0x23A);
      } else if (r < 5) {
        s += Utf8(picks[gen() % (sizeof picks / sizeof picks[0])]);
      } else if (r < 9) {
        s += static_cast<char>(gen() % 128);
      } else {
        s += static_cast<char>(0x80 + gen() % 128);  // a stray byte
      }
    }
    if (gen() % 2) s += static_cast<char>(0xC4 + gen() % 2);  // a character cut at the end
    SimpleLowerReader reader(s);
    std::string joined;
    for (std::string_view piece = reader.Next(); !piece.empty(); piece = reader.Next()) {
      ASSERT_LE(piece.size(), SimpleLowerReader::kPiece + 4);
      joined += piece;
    }
    EXPECT_TRUE(reader.Next().empty());  // and stays at the end
    ASSERT_EQ(joined, SimpleLower(s)) << round;
    ASSERT_EQ(joined, Reference(s)) << round;
  }
}

}  // namespace
}  // namespace util
