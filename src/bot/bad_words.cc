#include "bot/bad_words.h"

#include <utility>

#include "util/match_form.h"
#include "util/unicode.h"

namespace bot {

namespace {

util::MatchFormOptions FormOptions(const BadWordOptions& options) {
  return util::MatchFormOptions{.normalize = options.mode == BadWordMode::kNormalized,
                                .fold_dotless_i = options.foldDotlessI};
}

// "ı" in UTF-8.
constexpr std::string_view kDotlessI = "\xC4\xB1";

// Every spelling of `pattern` with each ı kept or written as i: a stored ı
// also matches the typed i of a keyboard without ı (but a stored i never
// matches a typed ı). Past 8 ı's the further ones are kept as they are.
void AddDotlessVariants(const std::string& pattern, std::vector<std::string>& out) {
  std::vector<size_t> at;
  for (size_t pos = pattern.find(kDotlessI); pos != std::string::npos && at.size() < 8;
       pos = pattern.find(kDotlessI, pos + kDotlessI.size())) {
    at.push_back(pos);
  }
  for (uint32_t mask = 0; mask < (1u << at.size()); ++mask) {
    std::string v;
    v.reserve(pattern.size());
    size_t from = 0;
    for (size_t k = 0; k < at.size(); ++k) {
      v.append(pattern, from, at[k] - from);
      if (mask & (1u << k)) {
        v.push_back('i');
      } else {
        v.append(kDotlessI);
      }
      from = at[k] + kDotlessI.size();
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
    std::string pattern;
    if (!options.boundaries) {
      pattern = form.substr(1, form.size() - 2);
    } else {
      pattern = std::move(form);
      if (prefix) pattern.pop_back();
    }
    if (options.mode == BadWordMode::kNormalized && !options.foldDotlessI) {
      AddDotlessVariants(pattern, patterns);
    } else {
      patterns.push_back(std::move(pattern));
    }
  }
  result.filter.pattern_count_ = patterns.size();
  result.filter.matcher_ = util::AhoCorasick(patterns);
  return result;
}

}  // namespace bot
