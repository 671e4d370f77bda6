// The form in which text is compared against a list of words (the bad-word
// filter): one pass over UTF-8 text that yields its words, lower-cased and,
// on request, normalised so that the usual disguises of a word are undone.
// Pure and thread-safe; knows nothing of what the words are for.
//
// The result is the text's words separated by single spaces, with one space
// before the first and after the last word (" bir iki "), so that a word's
// edges can be matched as bytes: " kelime " is the whole word, " kelime" a
// word start. Text without words gives " ".
//
// Without `normalize`: a word is a run of letters, digits and combining
// marks; everything else separates words; letters get the simple Unicode
// lower-case mapping (util::SimpleLower's).
//
// With `normalize`, in this order:
//   1. Unicode NFKC (ICU): full-width and styled letters, ligatures and
//      compatibility digits become plain ones.
//   2. Format characters (zero-width space/joiners, U+2060, U+FEFF, soft
//      hyphen: general category Cf) and combining marks are dropped; they
//      neither separate words nor count as letters.
//   3. Simple lower-case mapping ('I' and 'İ' become 'i').
//   4. Each letter that is a Latin letter with marks (â î û é ..., from
//      ICU's canonical decompositions) or a letter of another script that
//      ICU's confusable data shows as one Latin letter (Cyrillic а о е с р
//      х у і, Greek ο α ι ...) becomes that ASCII letter. The six letters of
//      the Turkish alphabet that are not ASCII (ç ğ ı ö ş ü) follow
//      `turkish`: kept as they are, or folded to c g o s u (ı kept apart or
//      folded to i as well). In Turkish they tell words apart (şikayet and
//      sik..., sık and sik), so a caller that keeps them can still let a
//      stored ç match a typed c by listing both spellings.
//   5. Within a word, a run of the characters 4 @ (a), 3 (e), 1 ! (i), 0 (o),
//      5 $ (s) becomes those letters when a letter follows it and it either
//      starts the word or a letter precedes it ("k4ltak", "@mk", "s1k"), and
//      a run without '!' that ends a word after a letter ("p3z0", "amın@"). One
//      of them standing alone counts as a one-letter word next to one-letter
//      words ("$ 1 k"). So "100", "5 kişi" and a closing "salak!" stay as
//      they are.
//   6. Runs of the same letter become one ("küüüfür" -> "küfür").
//   7. Consecutive one-letter words are joined ("k.ü.f.ü.r", "k ü f ü r" ->
//      "küfür"; a run of the same letter across them becomes one too); a
//      one-letter word next to a longer one stays apart.
// Bytes that are not valid UTF-8 separate words.
#pragma once

#include <string>
#include <string_view>

namespace util {

enum class TurkishLetters {
  kKeep,             // ç ğ ı ö ş ü stay
  kFoldButDotless,   // ç ğ ö ş ü -> c g o s u; ı stays
  kFold,             // ç ğ ı ö ş ü -> c g i o s u
};

struct MatchFormOptions {
  bool normalize = true;
  TurkishLetters turkish = TurkishLetters::kKeep;
};

// Whether `c` is one of ç ğ ı ö ş ü (lower case), and its plain letter.
char PlainTurkishLetter(char32_t c);

std::string MatchForm(std::string_view utf8, const MatchFormOptions& options = {});

}  // namespace util
