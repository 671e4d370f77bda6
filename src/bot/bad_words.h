// The bad-word filter: the stored list compiled once into a matcher, and
// the test of one message against it. Pure: no I/O, no locks; a compiled
// filter is immutable, so any number of threads may test messages with it
// at once.
//
// Modes (the `badWordMode` setting):
//   exact       the content is lower-cased with the simple Unicode mapping
//               (util::SimpleLower) and each stored word, lower-cased the
//               same way, is looked for as a plain substring.
//   normalized  content and stored words both pass util::MatchForm
//               (zero-width characters, look-alike letters, separators
//               between single letters, repeated letters, digits and symbols
//               for letters), and the stored words are looked for in that
//               form: each spelled with and without its Turkish letters
//               (ç ğ ı ö ş ü), a phrase also as one word.
// With `badWordBoundaries` a stored word matches only as a whole word (its
// edges at the content's word edges), and a stored word ending in `*`
// matches at a word start with any continuation ("salak*" catches
// "salaksın"). Without boundaries a trailing `*` is ignored.
//
// Either way a message costs one pass of the compiled automaton over the
// prepared content, plus the one pass that prepares it (in the exact mode
// without boundaries both are one pass). The prepared form is used for the
// decision only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/aho_corasick.h"
#include "util/match_form.h"

namespace bot {

enum class BadWordMode { kExact, kNormalized };

struct BadWordOptions {
  BadWordMode mode = BadWordMode::kExact;
  bool boundaries = false;
  // Normalized mode only: what becomes of ç ğ ı ö ş ü. kKeep (what the bot
  // uses; the measurement tool compares the others): a stored ç also matches
  // a typed c (the spelling without Turkish letters), but a stored c never
  // matches a typed ç, so "şikayet" is not "sik..." and "sık" not "sik".
  // The others fold them on both sides (kFoldButDotless: all but ı).
  util::TurkishLetters turkish = util::TurkishLetters::kKeep;
};

struct CompiledBadWords;

class BadWordFilter {
 public:
  // Matches nothing.
  BadWordFilter() = default;

  // The content as the matcher reads it (lower-cased, or normalised, with
  // word edges marked when boundaries are on). One pass over `content`.
  static std::string Prepare(std::string_view content, const BadWordOptions& options);

  // Whether `prepared` (from Prepare with this filter's options) holds a
  // stored word. One pass of the automaton.
  bool MatchesPrepared(std::string_view prepared) const { return matcher_.ContainsAny(prepared); }

  // MatchesPrepared(Prepare(content, options())). In the exact mode without
  // boundaries the automaton reads the lower case as it is made, with no
  // copy of the content.
  bool Matches(std::string_view content) const;

  const BadWordOptions& options() const { return options_; }
  // Patterns compiled (a stored word may give more than one).
  size_t pattern_count() const { return pattern_count_; }
  // Bytes held by the compiled matcher.
  size_t matcher_bytes() const { return matcher_.MemoryBytes(); }

 private:
  friend CompiledBadWords compileBadWords(const std::vector<std::string>& rows, const BadWordOptions& options);
  BadWordOptions options_;
  util::AhoCorasick matcher_;
  size_t pattern_count_ = 0;
};

struct CompiledBadWords {
  BadWordFilter filter;
  // Rows that were empty or blank (or, normalised, held nothing to match):
  // left out, since they would match every message.
  size_t skipped = 0;
};

// Turns the stored rows into the compiled filter: the one place that decides
// how a stored word is matched. Compiling 10,000 words takes milliseconds;
// call it off the message path.
CompiledBadWords compileBadWords(const std::vector<std::string>& rows, const BadWordOptions& options);

}  // namespace bot
