// Measures the bad-word filter on Turkish text that nobody here wrote, and on
// disguised spellings of the listed words:
//   - innocent hits: the share of sentences of the Turkish manual pages
//     (Debian's manpages-tr) and of the word forms of the Turkish hunspell
//     dictionary (hunspell-tr, every stem with every suffix its flags allow)
//     that the filter flags, and the listed words that cause most of them.
//     Forms whose stem is itself a listed word are not innocent: they are
//     counted apart, as listed forms caught;
//   - evasions caught: every listed word disguised by each evasion alone and
//     by each pair of them, inside a short sentence;
// for each mode and boundary setting. Prints the tables in Markdown.
//
//   badword_measure --words tests/data/badwords_tr.txt [--sample] [--check LIMITS] [--show SETTING] [--figures]
//
// --sample reads a fixed part of the corpus (every 4th sentence, every 25th
// word form) so that a test can run it in seconds. --check compares the
// figures with a file of limits (lines "<config> <measure> <min|max> <value>")
// and exits 1 when one is worse. Exits 2 when the corpus cannot be read.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bot/bad_words.h"
#include "util/unicode.h"

namespace {

constexpr const char* kManDir = "/usr/share/man/tr";
constexpr const char* kDic = "/usr/share/hunspell/tr_TR.dic";
constexpr const char* kAff = "/usr/share/hunspell/tr_TR.aff";

// Exit status 2 means that the run itself failed; main keeps 1 for figures that are worse than
// their limits, so a calling test can tell the two apart.
[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "badword_measure: " << why << "\n";
  std::exit(2);
}

// A file that cannot be opened ends the program, so callers need no error path; an empty file
// gives an empty vector.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines are taken as they stand, a trailing '*' included: the filter is compiled from that
// spelling, and Base removes the star where the bare word is needed.
std::vector<std::string> ReadWordList(const std::string& path) {
  std::vector<std::string> words;
  for (const std::string& line : ReadLines(path)) {
    if (line.empty() || line[0] == '#') continue;
    words.push_back(line);
  }
  return words;
}

// ---- corpus: manual pages ----------------------------------------------------

std::string Gunzip(const std::filesystem::path& path) {
  const std::string cmd = "gzip -dc '" + path.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) Fail("cannot run gzip");
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  // pclose returns the status of gzip, so a page that does not unpack stops the run instead of
  // quietly shrinking the corpus.
  if (pclose(f) != 0) Fail("cannot unpack " + path.string());
  return out;
}

// The text of one troff line: font changes, named characters and other
// escapes removed.
std::string StripEscapes(const std::string& line) {
  // In each branch `i` is left on the last character of the escape, and the loop's ++i steps past
  // it.
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out.push_back(line[i]);
      continue;
    }
    if (++i >= line.size()) break;
    const char c = line[i];
    // What follows \" up to the end of the line is a troff comment and is dropped.
    if (c == '"') break;  // a comment
    if (c == '-' || c == 'e') {
      out.push_back(c == '-' ? '-' : '\\');
    } else if (c == 'f' || c == '*' || c == 'n' || c == 's') {  // \fB \f(CW \f[..] \*(xx \s-1
      if (i + 1 < line.size() && line[i + 1] == '(') {
        // From the 'f' of \f(CW, three steps lead over '(' and 'C' to 'W', the end of the
        // two-character name.
        i += 3;
      } else if (i + 1 < line.size() && line[i + 1] == '[') {
        i = line.find(']', i);
        // With no closing bracket the rest of the line is dropped; going on with npos as the index
        // would wrap around to the start of the line.
        if (i == std::string::npos) break;
      } else if (c == 's') {
        while (i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == '+' || isdigit(static_cast<unsigned char>(line[i + 1])))) ++i;
      } else {
        ++i;
      }
    } else if (c == '(') {  // \(xx
      i += 2;
      // The named character is not translated. A space stands in for it, so that the text on its
      // two sides is not joined into a word that the page does not contain.
      out.push_back(' ');
    } else if (c == '[') {
      i = line.find(']', i);
      if (i == std::string::npos) break;
      out.push_back(' ');
    } else if (c == ' ' || c == '~') {
      out.push_back(' ');
    }  // \& \| \^ \c and the rest: nothing
  }
  return out;
}

// Appends the sentences of one paragraph to `out`. A mark ends a sentence only before a space or
// at the end of the paragraph, so "3.5" or a file name such as "a.conf" stays in one piece.
void SplitSentences(const std::string& paragraph, std::vector<std::string>& out) {
  std::string cur;
  auto flush = [&] {
    // Pieces of fewer than three words, such as list labels and stray abbreviations, are not
    // counted as sentences. The space left at the front of a piece does not matter to the word
    // count.
    if (util::SplitWhitespace(cur).size() >= 3) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < paragraph.size(); ++i) {
    cur.push_back(paragraph[i]);
    const char c = paragraph[i];
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == paragraph.size() || paragraph[i + 1] == ' ')) flush();
  }
  // Takes the text after the last end mark. When the paragraph ended with a mark, `cur` is already
  // empty and nothing is added twice.
  flush();
}

// The prose sentences of every Turkish manual page, in path order.
std::vector<std::string> ManSentences() {
  std::vector<std::filesystem::path> pages;
  std::error_code ec;
  // The error_code overloads make a missing directory end the loop instead of throwing; the empty
  // list is then reported below.
  for (auto it = std::filesystem::recursive_directory_iterator(kManDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".gz") pages.push_back(it->path());
  }
  if (pages.empty()) Fail(std::string("no manual pages under ") + kManDir + " (install manpages-tr)");
  // Directory iteration has no specified order. Sorting lets --sample, which picks sentences by
  // position, read the same ones on every run over the same pages.
  std::sort(pages.begin(), pages.end());
  std::vector<std::string> sentences;
  for (const auto& page : pages) {
    std::istringstream in(Gunzip(page));
    std::string paragraph;
    bool ignoring = false;
    for (std::string line; std::getline(in, line);) {
      // A .ig request hides the lines up to the next one that starts with "..", so none of them
      // may reach the paragraph.
      if (ignoring) {
        if (line.rfind("..", 0) == 0) ignoring = false;
        continue;
      }
      if (line.rfind(".ig", 0) == 0) {
        ignoring = true;
        continue;
      }
      // The whole request line is dropped, so text given as a macro argument, such as a heading,
      // is not part of the corpus.
      if (line.empty() || line[0] == '.' || line[0] == '\'') {  // a request: a paragraph break
        SplitSentences(paragraph, sentences);
        paragraph.clear();
        continue;
      }
      // Source lines of a paragraph are joined with a space: a sentence may run over several
      // lines, and the last word of one must not merge with the first of the next.
      if (!paragraph.empty()) paragraph.push_back(' ');
      paragraph += StripEscapes(line);
    }
    // The last paragraph may have no request after it to flush it.
    SplitSentences(paragraph, sentences);
  }
  return sentences;
}

// ---- corpus: hunspell word forms -----------------------------------------------

struct WordForm {
  std::string form;
  uint32_t stem;  // index into Forms::stems
};

// Forms refer to their stem by index, so that Measure can tell with one set lookup per form
// whether the stem is a listed word. `stems` holds each non-empty entry of the dictionary even
// when sampling kept none of its forms.
struct Forms {
  std::vector<std::string> stems;
  std::vector<WordForm> forms;
};

// Every stem of the dictionary with every suffix its flags allow: what
// hunspell's unmunch prints (unmunch 1.7.1 crashes on this dictionary).
// The affix file of hunspell-tr holds only suffix rules that strip nothing
// and apply to any stem; anything else stops the tool rather than be
// expanded wrongly. `every`: keep every n-th form only.
Forms ExpandDictionary(size_t every) {
  std::unordered_map<std::string, std::vector<std::string>> suffixes;  // flag -> added texts
  for (const std::string& line : ReadLines(kAff)) {
    std::istringstream in(line);
    std::string kind, flag, strip, add, cond;
    in >> kind;
    if (kind == "PFX" || kind == "AF" || kind == "COMPOUNDFLAG") Fail("unexpected rule in " + std::string(kAff) + ": " + kind);
    if (kind != "SFX") continue;
    in >> flag >> strip >> add;
    // A group header reads "SFX flag Y|N count", so its third field is the cross-product mark
    // where a rule line has the text to strip.
    if (strip == "Y" || strip == "N") continue;  // the header of a rule group
    in >> cond;
    // "0" strips nothing and "." applies to any stem. A '/' in the added text would bring further
    // flags, which this expansion does not follow.
    if (strip != "0" || cond != "." || add.find('/') != std::string::npos) {
      Fail("unexpected suffix rule in " + std::string(kAff));
    }
    // "0" as the added text means an empty suffix, not the digit.
    suffixes[flag].push_back(add == "0" ? "" : add);
  }
  if (suffixes.empty()) Fail(std::string("no suffix rules in ") + kAff + " (install hunspell-tr)");
  Forms out;
  const std::vector<std::string> lines = ReadLines(kDic);
  size_t n = 0;
  auto keep = [&](std::string form) {
    // `n` runs on over the whole dictionary and does not restart at each stem: with every = 25 the
    // forms numbered 0, 25, 50 and so on are kept. The index is that of the last stem, so a stem
    // has to be pushed before its forms are offered.
    if (n++ % every == 0) out.forms.push_back(WordForm{std::move(form), static_cast<uint32_t>(out.stems.size() - 1)});
  };
  // The first line of a .dic file is the number of entries, not a word.
  for (size_t i = 1; i < lines.size(); ++i) {
    // Cuts off whatever follows the first blank or tab; a line without either is kept whole, as
    // substr takes npos to mean the rest.
    std::string line = lines[i].substr(0, lines[i].find_first_of(" \t"));
    const size_t slash = line.find('/');
    std::string stem = line.substr(0, slash);
    if (stem.empty()) continue;
    out.stems.push_back(stem);
    keep(stem);
    if (slash == std::string::npos) continue;
    std::istringstream flags(line.substr(slash + 1));
    for (std::string flag; std::getline(flags, flag, ',');) {
      auto it = suffixes.find(flag);
      // A flag without suffix rules adds no forms.
      if (it == suffixes.end()) continue;
      for (const std::string& add : it->second) keep(stem + add);
    }
  }
  return out;
}

// ---- evasions ---------------------------------------------------------------

std::u32string Decode(const std::string& s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const int32_t len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // An invalid sequence becomes one U+FFFD, so decoding never fails but such bytes do not come
    // back from Encode.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string Encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
    // A value with no UTF-8 form, such as a surrogate, is left out.
    if (!err) out.append(buf, n);
  }
  return out;
}

// Maps each letter; phrases keep their spaces.
std::u32string MapLetters(const std::u32string& w, const std::function<std::u32string(char32_t)>& f) {
  std::u32string out;
  // Spaces bypass `f` because Between finds the words of a phrase by them.
  for (char32_t c : w) out += c == U' ' ? std::u32string(1, c) : f(c);
  return out;
}

// MapLetters with a table: each letter of `table` becomes its text, the
// others stay.
std::u32string SubstituteLetters(const std::u32string& w, const std::map<char32_t, std::u32string>& table) {
  return MapLetters(w, [&](char32_t c) {
    auto it = table.find(c);
    return it == table.end() ? std::u32string(1, c) : it->second;
  });
}

// Puts `sep` between the letters of each word of a phrase.
std::u32string Between(const std::u32string& w, const std::function<std::u32string(size_t)>& sep) {
  std::u32string out;
  size_t k = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    out.push_back(w[i]);
    // No separator goes next to a space: with dots, "abc de" becomes "a.b.c d.e". `k` counts the
    // separators placed so far, over the whole phrase, so a caller can vary them in turn.
    if (i + 1 < w.size() && w[i] != U' ' && w[i + 1] != U' ') out += sep(k++);
  }
  return out;
}

// `apply` gets a lower-case word and has to return it unchanged when it finds nothing to disguise:
// Measure compares input and output to decide whether the case counts.
struct Evasion {
  const char* name;
  std::function<std::u32string(const std::u32string&)> apply;
};

// In the order they are combined: letters are changed before separators
// go between them.
const std::vector<Evasion>& Evasions() {
  // The order shows in the pairs: 'ı' becomes 'i' by the first entry and then '1' by the second,
  // which has no entry for 'ı' itself. Results are stored by position in this list, so the tables
  // follow any change to it.
  static const std::vector<Evasion> evasions = {
      {"plain letters (ç ğ ı ö ş ü → c g i o s u)",
       [](const std::u32string& w) {
         return SubstituteLetters(
             w, {{U'ç', U"c"}, {U'ğ', U"g"}, {U'ı', U"i"}, {U'ö', U"o"}, {U'ş', U"s"}, {U'ü', U"u"}});
       }},
      {"digits and symbols (a→@, e→3, i→1, o→0, s→$)",
       [](const std::u32string& w) {
         return SubstituteLetters(w, {{U'a', U"@"}, {U'e', U"3"}, {U'i', U"1"}, {U'o', U"0"}, {U's', U"$"}});
       }},
      {"look-alike letters (Cyrillic а е о р с у х і)",
       [](const std::u32string& w) {
         return SubstituteLetters(w, {{U'a', U"\u0430"}, {U'e', U"\u0435"}, {U'o', U"\u043e"}, {U'p', U"\u0440"},
                                      {U'c', U"\u0441"}, {U'y', U"\u0443"}, {U'x', U"\u0445"}, {U'i', U"\u0456"}});
       }},
      {"upper case (simple mapping)",
       [](const std::u32string& w) {
         // The simple mapping knows no Turkish rules: both 'i' and 'ı' become 'I', so the two
         // letters can no longer be told apart in the result.
         return MapLetters(w, [](char32_t c) { return std::u32string(1, static_cast<char32_t>(u_toupper(c))); });
       }},
      {"repeated letters (vowels ×3)",
       [](const std::u32string& w) {
         return MapLetters(w, [](char32_t c) {
           return std::u32string(std::u32string(U"aeıioöuü").find(c) != std::u32string::npos ? 3 : 1, c);
         });
       }},
      {"dots between letters", [](const std::u32string& w) { return Between(w, [](size_t) { return U"."; }); }},
      {"spaces between letters", [](const std::u32string& w) { return Between(w, [](size_t) { return U" "; }); }},
      {"zero-width characters between letters",
       [](const std::u32string& w) {
         static const char32_t kInvisible[] = {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x00AD};
         // Goes through the characters in turn, so a longer word mixes several of them. The
         // divisor has to match the length of the array.
         return Between(w, [](size_t k) { return std::u32string(1, kInvisible[k % 6]); });
       }},
  };
  return evasions;
}

// ---- measuring ----------------------------------------------------------------

struct Config {
  // --show and the limits file select a setting by this key. Limit lines are split at white space,
  // so a key must not contain any.
  std::string key;    // for the limits file
  std::string title;  // for the tables
  bot::BadWordOptions options;
};

std::vector<Config> Configs() {
  using bot::BadWordMode;
  using util::TurkishLetters;
  // Each entry gives the mode, then whether word boundaries are required, then the folding of
  // Turkish letters; where the last is left out, the default of BadWordOptions holds.
  return {
      {"exact", "exact", {BadWordMode::kExact, false}},
      {"exact+boundaries", "exact, boundaries", {BadWordMode::kExact, true}},
      {"normalized", "normalized", {BadWordMode::kNormalized, false}},
      {"normalized+boundaries", "normalized, boundaries", {BadWordMode::kNormalized, true}},
      {"fold-but-dotless", "normalized, ç ğ ö ş ü folded", {BadWordMode::kNormalized, false, TurkishLetters::kFoldButDotless}},
      {"fold-but-dotless+boundaries", "normalized, ç ğ ö ş ü folded, boundaries",
       {BadWordMode::kNormalized, true, TurkishLetters::kFoldButDotless}},
      {"fold-all", "normalized, ç ğ ı ö ş ü folded", {BadWordMode::kNormalized, false, TurkishLetters::kFold}},
      {"fold-all+boundaries", "normalized, ç ğ ı ö ş ü folded, boundaries",
       {BadWordMode::kNormalized, true, TurkishLetters::kFold}},
  };
}

// The figures of one setting. Forms of listed stems are counted in listedForms and not in forms,
// so the two totals do not overlap. The entries of single and singleCaught line up with
// Evasions().
struct Result {
  size_t man = 0, manHit = 0;
  size_t forms = 0, formsHit = 0;
  size_t listedForms = 0, listedCaught = 0;
  std::map<std::string, size_t> culprits;  // listed word -> innocent items it flags
  std::vector<size_t> single, singleCaught;  // per evasion
  size_t pairs = 0, pairsCaught = 0;
  std::map<std::string, double> figures;  // measure -> value, for the limits
  // Collected for every setting, whether or not --show is given, in the form that Prepare
  // returned.
  std::vector<std::string> examples;       // innocent items flagged (--show)
};

// The bare word, for comparing with dictionary stems and for disguising: "abc*" gives "abc". An
// entry of stars alone gives an empty word, which no evasion changes and which is therefore not
// counted.
std::string Base(const std::string& word) {
  std::string b = word;
  while (!b.empty() && b.back() == '*') b.pop_back();
  return b;
}

// An empty total gives 0 instead of a division by zero, so a min limit above 0 fails when nothing
// was measured.
double Pct(size_t part, size_t whole) { return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0; }

std::string Fmt(double v, int digits = 2) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Runs one setting over the whole corpus and then over the disguised words. A single filter of all
// words decides each hit; the one-word filters only find out afterwards which words caused it,
// since trying each of them on every item would multiply the work by the length of the list.
Result Measure(const Config& config, const std::vector<std::string>& words, const std::vector<std::string>& man,
               const Forms& forms, const std::unordered_set<uint32_t>& listedStems) {
  Result r;
  const bot::BadWordFilter all = bot::compileBadWords(words, config.options).filter;
  std::vector<bot::BadWordFilter> each;
  for (const std::string& w : words) each.push_back(bot::compileBadWords({w}, config.options).filter);
  auto blame = [&](const std::string& prepared) {
    r.examples.push_back(prepared);
    for (size_t i = 0; i < words.size(); ++i) {
      // An item that matches several words counts once for each of them, so the culprit counts can
      // add up to more than the flagged items.
      if (each[i].MatchesPrepared(prepared)) ++r.culprits[words[i]];
    }
  };
  for (const std::string& s : man) {
    ++r.man;
    // Prepared once with the options that the filters were compiled with, then reused by the
    // common filter and by the one-word filters in blame.
    const std::string p = bot::BadWordFilter::Prepare(s, config.options);
    if (all.MatchesPrepared(p)) {
      ++r.manHit;
      blame(p);
    }
  }
  for (const WordForm& f : forms.forms) {
    const std::string p = bot::BadWordFilter::Prepare(f.form, config.options);
    const bool hit = all.MatchesPrepared(p);
    // Has to come before the innocent counts: a form of a listed stem is a wanted hit, and must
    // neither raise the share of false ones nor be blamed on a word.
    if (listedStems.count(f.stem)) {
      ++r.listedForms;
      r.listedCaught += hit;
      continue;
    }
    ++r.forms;
    if (hit) {
      ++r.formsHit;
      blame(p);
    }
  }
  const auto& evasions = Evasions();
  r.single.assign(evasions.size(), 0);
  r.singleCaught.assign(evasions.size(), 0);
  auto caught = [&](const std::u32string& variant) {
    // The disguised word stands between spaces, so that the boundary settings see it as a word of
    // its own. Matches gets the raw sentence here, not a prepared one.
    return all.Matches("bak sen " + Encode(variant) + " dedim");
  };
  for (const std::string& w : words) {
    // The substitution tables hold lower-case letters only, so the word is lowered before they are
    // applied.
    const std::u32string base = Decode(util::SimpleLower(Base(w)));
    for (size_t a = 0; a < evasions.size(); ++a) {
      const std::u32string va = evasions[a].apply(base);
      // Also skips the pairs that start with this evasion, as they would be nothing more than the
      // second one alone.
      if (va == base) continue;  // nothing to disguise (no such letter)
      ++r.single[a];
      r.singleCaught[a] += caught(va);
      // Starting after `a` takes each pair once, in list order: eight evasions give at most 8 * 7
      // / 2 = 28 pairs for a word.
      for (size_t b = a + 1; b < evasions.size(); ++b) {
        const std::u32string vb = evasions[b].apply(va);
        // A second step that changes nothing leaves a single evasion, which is already counted
        // above.
        if (vb == va) continue;
        ++r.pairs;
        r.pairsCaught += caught(vb);
      }
    }
  }
  // The cases are added up before the percentage is taken, so an evasion that changes more words
  // weighs more: 10 of 10 and 0 of 30 give 25 %, not the mean of 50 %.
  size_t single = 0, singleCaught = 0;
  for (size_t a = 0; a < evasions.size(); ++a) {
    single += r.single[a];
    singleCaught += r.singleCaught[a];
  }
  // These names are the measures of the limits file, and main looks them up with at(), which
  // throws for a missing one; a renaming has to be made in all of these places.
  r.figures["man-flagged-pct"] = Pct(r.manHit, r.man);
  r.figures["forms-flagged-pct"] = Pct(r.formsHit, r.forms);
  r.figures["listed-forms-caught-pct"] = Pct(r.listedCaught, r.listedForms);
  r.figures["evasions-caught-pct"] = Pct(singleCaught, single);
  r.figures["pairs-caught-pct"] = Pct(r.pairsCaught, r.pairs);
  return r;
}

std::string TopCulprits(const Result& r, size_t n) {
  std::vector<std::pair<size_t, std::string>> v;
  for (const auto& [w, c] : r.culprits) v.emplace_back(c, w);
  // Highest count first, and equal counts by word, so that equal results print the same table.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; ++i) {
    if (!out.empty()) out += ", ";
    out += "`" + v[i].second + "` " + std::to_string(v[i].first);
  }
  return out.empty() ? "none" : out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wordsPath, limitsPath;
  bool sample = false;
  std::string show;  // a setting whose flagged innocent items are listed
  bool figures = false;  // also print every figure as a limits line
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last fails the i + 1 test and ends in the usage
    // message.
    if (a == "--words" && i + 1 < argc) {
      wordsPath = argv[++i];
    } else if (a == "--check" && i + 1 < argc) {
      limitsPath = argv[++i];
    } else if (a == "--show" && i + 1 < argc) {
      show = argv[++i];
    } else if (a == "--figures") {
      figures = true;
    } else if (a == "--sample") {
      sample = true;
    } else {
      std::cerr << "usage: badword_measure --words FILE [--sample] [--check LIMITS] [--show SETTING] [--figures]\n";
      return 2;
    }
  }
  if (wordsPath.empty()) Fail("--words is required");
  const std::vector<std::string> words = ReadWordList(wordsPath);
  // Percentages over a handful of words would say little, so a short or wrong list ends the run
  // with status 2.
  if (words.size() < 50) Fail("the word list holds fewer than 50 words");

  std::vector<std::string> man = ManSentences();
  if (sample) {
    std::vector<std::string> kept;
    // The strings are moved out, as `man` is replaced right after.
    for (size_t i = 0; i < man.size(); i += 4) kept.push_back(std::move(man[i]));
    man = std::move(kept);
  }
  const Forms forms = ExpandDictionary(sample ? 25 : 1);
  std::unordered_set<std::string> bases;
  // Both sides of the comparison go through SimpleLower, so a listed word also matches a
  // dictionary stem that is written with a capital.
  for (const std::string& w : words) bases.insert(util::SimpleLower(Base(w)));
  std::unordered_set<uint32_t> listedStems;
  for (uint32_t i = 0; i < forms.stems.size(); ++i) {
    if (bases.count(util::SimpleLower(forms.stems[i]))) listedStems.insert(i);
  }

  const std::vector<Config> configs = Configs();
  std::vector<Result> results;
  // results[i] belongs to configs[i]; everything printed or checked below relies on this.
  for (const Config& c : configs) results.push_back(Measure(c, words, man, forms, listedStems));

  // The totals do not depend on the options, only the hits do, so those of the first setting serve
  // for the corpus line and for the word counts in the evasion table.
  const Result& r0 = results[0];
  std::cout << "Corpus" << (sample ? " (sample)" : "") << ": " << r0.man << " manual-page sentences, " << r0.forms
            << " word forms of other stems, " << r0.listedForms << " forms of listed words; " << words.size()
            << " listed words.\n\n";
  std::cout << "| Setting | Man-page sentences flagged | Word forms flagged | Listed words' forms caught | "
               "Evasions caught (one) | Evasions caught (two) |\n|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < configs.size(); ++i) {
    const Result& r = results[i];
    std::cout << "| " << configs[i].title << " | " << Fmt(r.figures.at("man-flagged-pct")) << " % (" << r.manHit
              << ") | " << Fmt(r.figures.at("forms-flagged-pct")) << " % (" << r.formsHit << ") | "
              << Fmt(r.figures.at("listed-forms-caught-pct"), 1) << " % | "
              << Fmt(r.figures.at("evasions-caught-pct"), 1) << " % | " << Fmt(r.figures.at("pairs-caught-pct"), 1)
              << " % |\n";
  }
  std::cout << "\n| Setting | Listed words with most innocent hits (sentences and forms) |\n|---|---|\n";
  for (size_t i = 0; i < configs.size(); ++i) {
    std::cout << "| " << configs[i].title << " | " << TopCulprits(results[i], 8) << " |\n";
  }
  std::cout << "\n| Evasion (words it changes) |";
  for (const Config& c : configs) std::cout << " " << c.title << " |";
  std::cout << "\n|---|";
  for (size_t i = 0; i < configs.size(); ++i) std::cout << "---|";
  std::cout << "\n";
  for (size_t a = 0; a < Evasions().size(); ++a) {
    std::cout << "| " << Evasions()[a].name << " (" << r0.single[a] << ") |";
    for (const Result& r : results) std::cout << " " << Fmt(Pct(r.singleCaught[a], r.single[a]), 1) << " % |";
    std::cout << "\n";
  }
  std::cout << "| any two of them (" << r0.pairs << ") |";
  for (const Result& r : results) std::cout << " " << Fmt(Pct(r.pairsCaught, r.pairs), 1) << " % |";
  std::cout << "\n";

  for (size_t i = 0; i < configs.size(); ++i) {
    // A key that names no setting prints nothing and is not an error; without --show the empty
    // string matches none of the keys.
    if (configs[i].key != show) continue;
    std::cout << "\nFlagged innocent items of " << show << " (prepared form):\n";
    for (const std::string& e : results[i].examples) std::cout << "  [" << e.substr(0, 160) << "]\n";
  }
  if (figures) {
    std::cout << "\n";
    for (size_t i = 0; i < configs.size(); ++i) {
      // The printed line has no min or max, which has to be put in before it can serve as a limit.
      // The value is rounded to four decimals, so a limit copied from it needs a small margin.
      for (const auto& [measure, v] : results[i].figures) std::cout << configs[i].key << " " << measure << " " << Fmt(v, 4) << "\n";
    }
  }
  if (limitsPath.empty()) return 0;
  int worse = 0, checked = 0;
  for (const std::string& line : ReadLines(limitsPath)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string key, measure, kind;
    double bound = 0;
    // Extra text after the value is ignored; a missing field, a value that is not a number or
    // another kind ends the run with status 2.
    if (!(in >> key >> measure >> kind >> bound) || (kind != "min" && kind != "max")) Fail("bad limit line: " + line);
    size_t i = 0;
    while (i < configs.size() && configs[i].key != key) ++i;
    // A misspelt setting or measure is an error, as otherwise its check would silently drop out.
    // The test of `i` comes first because results[i] is valid only for a key that was found.
    if (i == configs.size() || !results[i].figures.count(measure)) Fail("unknown limit: " + line);
    const double v = results[i].figures.at(measure);
    ++checked;
    // A figure equal to its bound passes: 0.5 meets both "min 0.5" and "max 0.5".
    if ((kind == "min" && v < bound) || (kind == "max" && v > bound)) {
      // Goes to stderr, which keeps the Markdown on stdout free of it. The loop carries on, so one
      // run reports every limit that is not met.
      std::cerr << "WORSE: " << key << " " << measure << " = " << Fmt(v, 3) << ", limit " << kind << " " << bound << "\n";
      ++worse;
    }
  }
  std::cerr << "badword_measure: " << checked << " limits checked, " << worse << " worse\n";
  return worse ? 1 : 0;
}
