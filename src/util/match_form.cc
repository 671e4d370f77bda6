#include "util/match_form.h"

#include <dlfcn.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "util/log.h"

namespace util {

namespace {

constexpr UChar32 kDotlessI = 0x131;

}  // namespace

char PlainTurkishLetter(char32_t c) {
  switch (c) {
    case U'ç': return 'c';
    case U'ğ': return 'g';
    case U'ı': return 'i';
    case U'ö': return 'o';
    case U'ş': return 's';
    case U'ü': return 'u';
    default: return 0;
  }
}

namespace {

#define MUHAFIZ_ICU_NAME2(f) #f
#define MUHAFIZ_ICU_NAME(f) MUHAFIZ_ICU_NAME2(f)  // uspoof_open -> "uspoof_open_72"

// ICU's confusable skeletons live in libicui18n, which nothing else here
// uses: it is loaded with the first table that needs it, not linked (linked,
// the dynamic loader maps and relocates all of it at start-up, about 1 MiB of
// resident pages, in every configuration). Null when it cannot be loaded:
// the table is then built from the decompositions alone, as when ICU cannot
// open its spoof checker.
struct SpoofCalls {
  decltype(&uspoof_open) open;
  decltype(&uspoof_getSkeleton) skeleton;
  decltype(&uspoof_close) close;
};

const SpoofCalls* LoadSpoof() {
  static const SpoofCalls* const loaded = []() -> const SpoofCalls* {
    void* lib = dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    static SpoofCalls calls;
    if (lib != nullptr) {
      calls.open = reinterpret_cast<decltype(calls.open)>(dlsym(lib, MUHAFIZ_ICU_NAME(uspoof_open)));
      calls.skeleton = reinterpret_cast<decltype(calls.skeleton)>(dlsym(lib, MUHAFIZ_ICU_NAME(uspoof_getSkeleton)));
      calls.close = reinterpret_cast<decltype(calls.close)>(dlsym(lib, MUHAFIZ_ICU_NAME(uspoof_close)));
    }
    if (calls.open == nullptr || calls.skeleton == nullptr || calls.close == nullptr) {
      LogLine("match form: ICU's i18n library could not be loaded; look-alike letters of other scripts are not matched");
      return nullptr;
    }
    return &calls;
  }();
  return loaded;
}

// For each code point of the Basic Multilingual Plane: the lower-case ASCII
// letter it is matched as, or 0. Built once from ICU's data (canonical
// decompositions and the confusable skeletons); about 60 ms.
class LetterTable {
 public:
  static const LetterTable& Get() {
    static const LetterTable* table = new LetterTable();
    return *table;
  }

  char Of(UChar32 c) const { return c >= 0 && c < 0x10000 ? base_[c] : 0; }

 private:
  LetterTable() : base_(0x10000, 0) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) nfd = nullptr;
    status = U_ZERO_ERROR;
    const SpoofCalls* calls = LoadSpoof();
    USpoofChecker* spoof = calls != nullptr ? calls->open(&status) : nullptr;
    if (U_FAILURE(status)) spoof = nullptr;
    for (UChar32 c = 0x80; c < 0x10000; ++c) {
      if (PlainTurkishLetter(c) || !u_isalpha(c)) continue;
      base_[c] = FromDecomposition(nfd, c);
      if (base_[c] == 0) base_[c] = FromSkeleton(calls, spoof, c);
    }
    if (spoof) calls->close(spoof);
  }

  static char AsciiLetter(UChar32 c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return static_cast<char>(c);
    return 0;
  }

  // An ASCII letter followed only by combining marks (ç = c + cedilla).
  static char FromDecomposition(const icu::Normalizer2* nfd, UChar32 c) {
    icu::UnicodeString d;
    if (!nfd || !nfd->getDecomposition(c, d) || d.isEmpty()) return 0;
    const char base = AsciiLetter(d.char32At(0));
    if (!base) return 0;
    for (int32_t i = d.moveIndex32(0, 1); i < d.length(); i = d.moveIndex32(i, 1)) {
      const int8_t type = u_charType(d.char32At(i));
      if (type != U_NON_SPACING_MARK && type != U_COMBINING_SPACING_MARK && type != U_ENCLOSING_MARK) return 0;
    }
    return base;
  }

  // A letter whose confusable skeleton is one ASCII letter (Cyrillic а).
  static char FromSkeleton(const SpoofCalls* calls, USpoofChecker* spoof, UChar32 c) {
    if (!spoof) return 0;
    UChar in[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(in, len, c);
    UChar out[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = calls->skeleton(spoof, 0, in, len, out, 8, &status);
    if (U_FAILURE(status) || n != 1) return 0;
    return AsciiLetter(out[0]);
  }

  std::vector<char> base_;
};

// The letter a digit or symbol stands for inside a word, or 0.
char LeetLetter(UChar32 c) {
  switch (c) {
    case '4': case '@': return 'a';
    case '3': return 'e';
    case '1': case '!': return 'i';
    case '0': return 'o';
    case '5': case '$': return 's';
    default: return 0;
  }
}

enum class Kind : uint8_t { kLetter, kLeet, kOther, kSeparator };

struct Unit {
  UChar32 c;
  Kind kind;
};

void AppendUtf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
  if (!err) out.append(buf, n);
}

// Writes the words of one text into `out`, one call per word.
class Writer {
 public:
  Writer(std::string& out, bool normalize) : out_(out), normalize_(normalize) {}

  void Word(std::vector<Unit>& units) {
    if (units.empty()) return;
    if (normalize_) {
      // A lone digit or symbol is held back until the next word shows
      // whether it stands between one-letter words ("$ 1 k", "k.0.y").
      const bool loneLeet = units.size() == 1 && units[0].kind == Kind::kLeet;
      const bool singleLetter = units.size() == 1 && units[0].kind == Kind::kLetter;
      if (loneLeet) {
        pending_.push_back(units[0].c);
        units.clear();
        return;
      }
      if (!pending_.empty()) FlushPending(singleLetter);
      ResolveLeet(units);
      // Symbols that stand for no letter here separate words ("salak!").
      size_t from = 0;
      for (size_t i = 0; i <= units.size(); ++i) {
        if (i == units.size() || units[i].kind == Kind::kSeparator) {
          Emit(units.data() + from, i - from);
          from = i + 1;
        }
      }
    } else {
      Emit(units.data(), units.size());
    }
    units.clear();
  }

  // After the last word.
  void Finish() {
    if (!pending_.empty()) FlushPending(false);
  }

 private:
  // The held-back lone digits and symbols: one-letter words when a
  // one-letter word stands right before or after them; otherwise each digit
  // stays a word of its own and each symbol separates.
  void FlushPending(bool singleFollows) {
    const bool letters = singleFollows || last_single_;
    for (const UChar32 c : pending_) {
      if (letters) {
        const Unit u{LeetLetter(c), Kind::kLetter};
        Emit(&u, 1);
      } else if (c >= '0' && c <= '9') {
        const Unit u{c, Kind::kOther};
        Emit(&u, 1);
      } else {
        last_single_ = false;
      }
    }
    pending_.clear();
  }

  void Emit(const Unit* units, size_t n) {
    if (n == 0) return;
    const bool single = normalize_ && n == 1 && units[0].kind == Kind::kLetter;
    if (!(single && last_single_)) {
      out_.push_back(' ');
      last_ = -1;
    }
    for (size_t i = 0; i < n; ++i) {
      const Unit& u = units[i];
      if (normalize_ && u.kind == Kind::kLetter && u.c == last_) continue;  // a repeated letter
      AppendUtf8(out_, u.c);
      last_ = u.kind == Kind::kLetter ? u.c : -1;
    }
    last_single_ = single;
  }

  // Runs of look-alike digits and symbols become letters where a letter
  // follows and the run starts the word or follows a letter, and a run
  // without '!' that ends a word after a letter ("p3z0", "amın@"); elsewhere
  // digits stay digits and symbols separate words.
  static void ResolveLeet(std::vector<Unit>& units) {
    const size_t n = units.size();
    for (size_t i = 0; i < n;) {
      if (units[i].kind != Kind::kLeet) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && units[j].kind == Kind::kLeet) ++j;
      const bool before = i == 0 || units[i - 1].kind == Kind::kLetter;
      const bool after = j < n && units[j].kind == Kind::kLetter;
      bool noBang = true;  // '!' ending a word is punctuation
      for (size_t k = i; k < j; ++k) noBang = noBang && units[k].c != '!';
      const bool trailing = i > 0 && units[i - 1].kind == Kind::kLetter && j == n && noBang;
      for (size_t k = i; k < j; ++k) {
        if ((before && after) || trailing) {
          units[k] = Unit{LeetLetter(units[k].c), Kind::kLetter};
        } else {
          const UChar32 c = units[k].c;
          units[k].kind = c >= '0' && c <= '9' ? Kind::kOther : Kind::kSeparator;
        }
      }
      i = j;
    }
  }

  std::string& out_;
  const bool normalize_;
  bool last_single_ = false;
  UChar32 last_ = -1;     // the last letter written to the current word
  std::vector<UChar32> pending_;  // lone digits and symbols held back
};

}  // namespace

std::string MatchForm(std::string_view text, const MatchFormOptions& options) {
  std::string nfkc;
  if (options.normalize) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkcNormalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_SUCCESS(status)) {
      icu::StringByteSink<std::string> sink(&nfkc, static_cast<int32_t>(text.size()));
      nfkcNormalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                                    nullptr, status);
    }
    if (U_SUCCESS(status)) text = nfkc;
  }
  const LetterTable* table = options.normalize ? &LetterTable::Get() : nullptr;

  std::string out;
  out.reserve(text.size() + 2);
  Writer writer(out, options.normalize);
  std::vector<Unit> word;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    if (p[i] < 0x80) {
      c = p[i++];
    } else {
      U8_NEXT(p, i, len, c);
      if (c < 0) {
        writer.Word(word);
        continue;
      }
    }
    if (c < 0x80) {  // ASCII fast path
      const char ch = static_cast<char>(c);
      if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
        word.push_back(Unit{ch >= 'A' && ch <= 'Z' ? c + 32 : c, Kind::kLetter});
      } else if (options.normalize && LeetLetter(c)) {
        word.push_back(Unit{c, Kind::kLeet});
      } else if (ch >= '0' && ch <= '9') {
        word.push_back(Unit{c, Kind::kOther});
      } else {
        writer.Word(word);
      }
      continue;
    }
    const int8_t type = u_charType(c);
    const bool mark = type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
    if (!options.normalize) {
      if (u_isalpha(c)) {
        word.push_back(Unit{u_tolower(c), Kind::kLetter});
      } else if (u_isdigit(c) || mark) {
        word.push_back(Unit{c, Kind::kOther});
      } else {
        writer.Word(word);
      }
      continue;
    }
    if (type == U_FORMAT_CHAR || (mark && type != U_COMBINING_SPACING_MARK)) continue;  // invisible
    if (u_isalpha(c)) {
      UChar32 lc = u_tolower(c);
      if (const char plain = PlainTurkishLetter(lc)) {
        if (options.turkish == TurkishLetters::kFold ||
            (options.turkish == TurkishLetters::kFoldButDotless && lc != kDotlessI)) {
          lc = static_cast<unsigned char>(plain);
        }
      } else if (lc >= 0x80) {
        if (const char base = table->Of(lc)) lc = static_cast<unsigned char>(base);
      }
      word.push_back(Unit{lc, Kind::kLetter});
    } else if (u_isdigit(c) || mark) {
      word.push_back(Unit{c, Kind::kOther});
    } else {
      writer.Word(word);
    }
  }
  writer.Word(word);
  writer.Finish();
  out.push_back(' ');
  return out;
}

}  // namespace util
