#include "bot/bad_words.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "util/unicode.h"

namespace bot {

namespace {

// A lowered piece shorter than this, beyond twice the overlap, is scanned
// in one run (see BadWordFilter::Matches).
constexpr size_t kMinSplit = 64;

util::MatchFormOptions FormOptions(const BadWordOptions& options) {
  return util::MatchFormOptions{.normalize = options.mode == BadWordMode::kNormalized,
                                .turkish = options.turkish};
}

// Every spelling of `pattern` with each kept Turkish letter (ç ğ ı ö ş ü)
// either as it is or as its plain letter: a stored ç also matches the typed
// c of a keyboard without Turkish letters (but a stored c never matches a
// typed ç). `dotlessOnly`: only ı varies. Past 6 such letters the further
// ones are kept as they are.
void AddPlainVariants(const std::string& pattern, bool dotlessOnly, std::vector<std::string>& out) {
  struct Spot {
    size_t at, len;
    char plain;
  };
  std::vector<Spot> spots;
  const auto* p = reinterpret_cast<const uint8_t*>(pattern.data());
  const int32_t len = static_cast<int32_t>(pattern.size());
  for (int32_t i = 0; i < len && spots.size() < 6;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    const char plain = c < 0 ? 0 : util::PlainTurkishLetter(static_cast<char32_t>(c));
    if (plain && (!dotlessOnly || c == 0x131)) {
      spots.push_back(Spot{static_cast<size_t>(start), static_cast<size_t>(i - start), plain});
    }
  }
  for (uint32_t mask = 0; mask < (1u << spots.size()); ++mask) {
    std::string v;
    v.reserve(pattern.size());
    size_t from = 0;
    for (size_t k = 0; k < spots.size(); ++k) {
      v.append(pattern, from, spots[k].at - from);
      if (mask & (1u << k)) {
        v.push_back(spots[k].plain);
      } else {
        v.append(pattern, spots[k].at, spots[k].len);
      }
      from = spots[k].at + spots[k].len;
    }
    v.append(pattern, from, std::string::npos);
    out.push_back(std::move(v));
  }
}

bool Blank(std::string_view row) { return util::SplitWhitespace(row).empty(); }

}  // namespace

std::string BadWordFilter::Prepare(std::string_view content, const BadWordOptions& options) {
  if (options.mode == BadWordMode::kExact && !options.boundaries) return util::SimpleLower(content);
  return util::MatchForm(content, FormOptions(options));
}

bool BadWordFilter::Matches(std::string_view content) const {
  if (options_.mode == BadWordMode::kExact && !options_.boundaries) {
    // The lower case a piece at a time, each scanned while it is still in
    // the first-level cache: one loop lowering and one stepping the
    // automaton run faster than one loop doing both, since the automaton's
    // loop then has only its own branches to mispredict.
    //
    // Each step waits for the table load of the one before, so a piece is
    // scanned as two halves side by side, whose loads overlap. The second
    // scan starts from nothing `overlap` bytes before its half, so that at
    // its half its state is the one a single scan would have: no state is
    // longer than a pattern less one byte. A match ending in the first half
    // is the first scan's; one ending later began within the second scan.
    const size_t overlap = matcher_.longest_pattern() - 1;
    return matcher_.ContainsAnyOf([content, overlap](auto& scanner) {
      const auto fresh = scanner;
      util::SimpleLowerReader reader(content);
      for (std::string_view piece = reader.Next(); !piece.empty(); piece = reader.Next()) {
        const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
        const size_t n = piece.size();
        if (n < 2 * overlap + kMinSplit) {
          for (size_t i = 0; i < n; ++i) {
            if (scanner.Step(p[i])) return true;
          }
          continue;
        }
        // The first scan reads [0, half), the second [half - overlap, n):
        // the same length, or the second one byte longer.
        const size_t half = (n + overlap) / 2;
        const unsigned char* q = p + (half - overlap);
        auto second = fresh;
        for (size_t i = 0; i < half; ++i) {
          const bool first_hit = scanner.Step(p[i]);
          const bool second_hit = second.Step(q[i]);
          if (first_hit | second_hit) return true;
        }
        if (n - (half - overlap) > half && second.Step(q[half])) return true;
        scanner = second;  // the state a single scan would have at the piece's end
      }
      return false;
    });
  }
  return MatchesPrepared(Prepare(content, options_));
}

CompiledBadWords compileBadWords(const std::vector<std::string>& rows, const BadWordOptions& options) {
  CompiledBadWords result;
  result.filter.options_ = options;
  std::vector<std::string> patterns;
  patterns.reserve(rows.size());
  const bool plain = options.mode == BadWordMode::kExact && !options.boundaries;
  for (const std::string& row : rows) {
    if (Blank(row)) {
      ++result.skipped;
      continue;
    }
    std::string_view word = row;
    if (plain) {
      // Today's substring test, on the stored word lower-cased like the
      // content; its bytes stay as stored, blanks included.
      if (word.back() == '*') word.remove_suffix(1);
      if (Blank(word)) {
        ++result.skipped;
        continue;
      }
      patterns.push_back(util::SimpleLower(word));
      continue;
    }
    std::string trimmed(word);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n' ||
                                trimmed.back() == '\r')) {
      trimmed.pop_back();
    }
    const bool prefix = !trimmed.empty() && trimmed.back() == '*';
    if (prefix) trimmed.pop_back();
    std::string form = util::MatchForm(trimmed, FormOptions(options));  // " w1 w2 "
    if (form.size() <= 2) {  // nothing a message could be matched on
      ++result.skipped;
      continue;
    }
    // A phrase also matches written as one word ("amınakoyayım"), which is
    // also what it becomes when its letters are spelled apart.
    std::vector<std::string> forms{form};
    if (options.mode == BadWordMode::kNormalized && form.find(' ', 1) + 1 < form.size()) {
      std::string joined = " ";
      for (char c : form) {
        if (c != ' ') joined.push_back(c);
      }
      forms.push_back(joined + " ");
    }
    for (std::string& f : forms) {
      std::string pattern;
      if (!options.boundaries) {
        pattern = f.substr(1, f.size() - 2);
      } else {
        pattern = std::move(f);
        if (prefix) pattern.pop_back();
      }
      if (options.mode == BadWordMode::kNormalized && options.turkish != util::TurkishLetters::kFold) {
        AddPlainVariants(pattern, options.turkish == util::TurkishLetters::kFoldButDotless, patterns);
      } else {
        patterns.push_back(std::move(pattern));
      }
    }
  }
  result.filter.pattern_count_ = patterns.size();
  result.filter.matcher_ = util::AhoCorasick(patterns);
  return result;
}

}  // namespace bot
