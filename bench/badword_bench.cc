// The bad-word test on one message: the linear scan over the list (what the
// filter did before, and what the discord.js peer does) against the
// compiled matcher, for lists of 50 to 10,000 words and ~1 KB of Turkish
// text after simple lower-casing. Also the cost of compiling the list and
// of lower-casing itself, and the whole filter (preparing the content and
// the pass) in each mode and boundary setting.
//
//   build-bench/badword_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bot/bad_words.h"
#include "bot/message_rules.h"
#include "util/aho_corasick.h"
#include "util/unicode.h"

namespace {

const char* const kConsonants[] = {"b", "c", "ç", "d", "f", "g", "ğ", "h", "j", "k", "l",
                                   "m", "n", "p", "r", "s", "ş", "t", "v", "y", "z"};
const char* const kVowels[] = {"a", "e", "ı", "i", "o", "ö", "u", "ü"};

std::string Syllable(std::mt19937& r) {
  auto c = [&] { return std::string(kConsonants[r() % 21]); };
  auto v = [&] { return std::string(kVowels[r() % 8]); };
  switch (r() % 3) {
    case 0: return c() + v();
    case 1: return c() + v() + c();
    default: return v() + c();
  }
}

std::string Word(std::mt19937& r, int min_syl, int max_syl) {
  std::string w;
  const int n = min_syl + static_cast<int>(r() % (max_syl - min_syl + 1));
  for (int i = 0; i < n; ++i) w += Syllable(r);
  return w;
}

// Bad words of 3-4 syllables, and a text of ordinary 1-3 syllable words
// with capitals (İ, I) at sentence starts; the text holds no bad word, so
// every scan reads it to the end (the common case: about 99 % of messages).
struct Fixture {
  std::vector<std::string> words;
  std::string text;
  std::string lowered;

  explicit Fixture(size_t count) {
    std::mt19937 r(42);
    while (words.size() < count) words.push_back(Word(r, 3, 4));
    std::mt19937 t(7);
    while (text.size() < 1000) {
      std::string w = Word(t, 1, 2);
      if (t() % 10 == 0) {
        if (w.rfind("i", 0) == 0) w.replace(0, 1, "İ");
        else if (w.rfind("ı", 0) == 0) w.replace(0, 2, "I");
      }
      text += w + (t() % 12 == 0 ? ". " : " ");
    }
    lowered = util::SimpleLower(text);
    // Keep the text free of bad words, as the benchmark assumes.
    for (auto it = words.begin(); it != words.end();) {
      it = lowered.find(*it) != std::string::npos ? words.erase(it) : it + 1;
    }
  }
};

const Fixture& FixtureOf(size_t count) {
  static std::map<size_t, Fixture>* cache = new std::map<size_t, Fixture>();
  auto it = cache->find(count);
  if (it == cache->end()) it = cache->emplace(count, Fixture(count)).first;
  return it->second;
}

void BM_LinearScan(benchmark::State& state) {
  const Fixture& f = FixtureOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(bot::containsBadWord(f.lowered, f.words));
  state.SetBytesProcessed(state.iterations() * f.lowered.size());
}
BENCHMARK(BM_LinearScan)->Arg(100)->Arg(1000)->Arg(10000);

void BM_Matcher(benchmark::State& state) {
  const Fixture& f = FixtureOf(state.range(0));
  util::AhoCorasick m(f.words, state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(m.ContainsAny(f.lowered));
  state.SetBytesProcessed(state.iterations() * f.lowered.size());
  state.counters["states"] = m.state_count();
  state.counters["table_KiB"] = m.MemoryBytes() / 1024.0;
}
BENCHMARK(BM_Matcher)
    ->Args({50, util::AhoCorasick::kDefaultDenseBudgetBytes})
    ->Args({100, util::AhoCorasick::kDefaultDenseBudgetBytes})
    ->Args({1000, util::AhoCorasick::kDefaultDenseBudgetBytes})
    ->Args({10000, util::AhoCorasick::kDefaultDenseBudgetBytes})
    ->Args({10000, 1 << 20})
    ->Args({10000, 256 << 10})
    ->Args({10000, 0});

// The whole filter per setting: preparing the content (lower-casing, or the
// normalisation) and the automaton's pass. Args: the setting (0 exact,
// 1 exact with boundaries, 2 normalized, 3 normalized with boundaries) and
// the number of words (50: a usual server's list; 10,000).
bot::BadWordOptions FilterOptions(int64_t setting) {
  return bot::BadWordOptions{.mode = setting >= 2 ? bot::BadWordMode::kNormalized : bot::BadWordMode::kExact,
                             .boundaries = setting % 2 == 1};
}

void BM_Filter(benchmark::State& state) {
  const Fixture& f = FixtureOf(state.range(1));
  const bot::BadWordFilter filter = bot::compileBadWords(f.words, FilterOptions(state.range(0))).filter;
  if (filter.Matches(f.text)) {
    state.SkipWithError("the text holds a listed word in this setting");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(filter.Matches(f.text));
  state.SetBytesProcessed(state.iterations() * f.text.size());
  state.counters["patterns"] = filter.pattern_count();
  state.counters["matcher_KiB"] = filter.matcher_bytes() / 1024.0;
}
BENCHMARK(BM_Filter)->ArgsProduct({{0, 1, 2, 3}, {50, 10000}});

void BM_FilterCompile(benchmark::State& state) {
  const Fixture& f = FixtureOf(10000);
  const bot::BadWordOptions options = FilterOptions(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(bot::compileBadWords(f.words, options).filter.pattern_count());
}
BENCHMARK(BM_FilterCompile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Compile(benchmark::State& state) {
  const Fixture& f = FixtureOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(util::AhoCorasick(f.words).state_count());
}
BENCHMARK(BM_Compile)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SimpleLower(benchmark::State& state) {
  const Fixture& f = FixtureOf(100);
  for (auto _ : state) benchmark::DoNotOptimize(util::SimpleLower(f.text));
  state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_SimpleLower);

}  // namespace

BENCHMARK_MAIN();
