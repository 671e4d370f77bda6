// The message log's content cache: what one cached message costs (a Turkish
// message of about 1 KB and one of 100 bytes: the heap bytes glibc reports
// in use, and what the cache accounts), and the process's peak RSS when
// 100,000 messages of 1 KB pass through a cache with the default budget of
// 32 MiB (it must stay within 10 % of the budget above the baseline). Then
// the speed of a write and of a take.
//
//   build-bench/message_cache_bench [--benchmark_filter=...]
//
// The memory figures come first, measured before any benchmark allocates.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "discord/message_cache.h"

namespace {

constexpr uint64_t kFirstId = 1300000000000000000;

// About 1 KB of Turkish text with İ/ı and the other two-byte letters.
std::string TurkishText(size_t bytes) {
  static const std::string kSentence =
      "Çarşamba öğleden sonra İstanbul'da ışıklar söndü; güneşli bir gün, ılık bir rüzgâr ve çay. ";
  std::string s;
  while (s.size() < bytes) s += kSentence;
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

discord::CachedMessage Message(uint64_t id, const std::string& content) {
  discord::CachedMessage m;
  m.id = discord::MessageId(id);
  m.channel_id = discord::ChannelId(1300000000000000333);
  m.guild_id = discord::GuildId(1300000000000000111);
  m.author_id = discord::UserId(1300000000000000777);
  m.author_name = "ayse.yilmaz";
  m.content = content;
  return m;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

void BytesPerMessage(const char* label, size_t content_bytes) {
  constexpr uint64_t kCount = 20000;
  const std::string content = TurkishText(content_bytes);
  discord::CachedMessage m = Message(kFirstId, content);
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  auto cache = std::make_unique<discord::MessageCache>(size_t{1} << 32);
  for (uint64_t i = 0; i < kCount; ++i) {
    m.id = discord::MessageId(kFirstId + i);
    cache->Put(m);
  }
  const size_t heap = mallinfo2().uordblks - before;
  std::printf("%-28s content %5zu B: heap %6.0f B/message, accounted %6.0f B/message (entry %zu B + buckets)\n",
              label, content.size(), static_cast<double>(heap) / kCount,
              static_cast<double>(cache->bytes()) / kCount,
              discord::MessageCache::EntryCost(content.size(), m.author_name.size()));
}

void PeakAtBudget() {
  constexpr size_t kBudget = size_t{32} << 20;
  constexpr uint64_t kCount = 100000;
  const std::string content = TurkishText(1024);
  discord::CachedMessage m = Message(kFirstId, content);
  malloc_trim(0);
  const long base_rss = StatusKiB("VmRSS");
  const long base_hwm = StatusKiB("VmHWM");
  uint64_t evictions = 0;
  size_t kept = 0, accounted = 0;
  {
    discord::MessageCache cache(kBudget);
    for (uint64_t i = 0; i < kCount; ++i) {
      m.id = discord::MessageId(kFirstId + i);
      m.content[i % 64] = static_cast<char>('a' + i % 26);  // no two alike
      cache.Put(m);
    }
    kept = cache.size();
    accounted = cache.bytes();
    evictions = cache.evictions();
  }
  const long peak = StatusKiB("VmHWM");
  const double growth_mib = (peak - std::max(base_rss, 0L)) / 1024.0;
  std::printf(
      "100,000 messages of 1 KB through a %zu MiB cache: %zu kept, %llu evicted, accounted %.1f MiB;\n"
      "  peak RSS %.1f MiB (baseline %.1f MiB, peak before %.1f MiB): +%.1f MiB = %.1f %% of the budget\n",
      kBudget >> 20, kept, static_cast<unsigned long long>(evictions), accounted / 1048576.0, peak / 1024.0,
      base_rss / 1024.0, base_hwm / 1024.0, growth_mib, 100.0 * growth_mib * 1048576.0 / kBudget);
}

void BM_Put1KB(benchmark::State& state) {
  const std::string content = TurkishText(1024);
  discord::CachedMessage m = Message(kFirstId, content);
  discord::MessageCache cache(size_t{32} << 20);  // full after the first ~29,000: every write evicts
  uint64_t i = 0;
  for (auto _ : state) {
    m.id = discord::MessageId(kFirstId + i++);
    cache.Put(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put1KB);

void BM_PutThenTake(benchmark::State& state) {
  const std::string content = TurkishText(1024);
  discord::CachedMessage m = Message(kFirstId, content);
  discord::MessageCache cache(size_t{32} << 20);
  uint64_t i = 0;
  for (auto _ : state) {
    m.id = discord::MessageId(kFirstId + i++);
    cache.Put(m);
    benchmark::DoNotOptimize(cache.Take(m.id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutThenTake);

}  // namespace

int main(int argc, char** argv) {
  PeakAtBudget();
  BytesPerMessage("Turkish message of ~1 KB", 1024);
  BytesPerMessage("message of 100 bytes", 100);
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
