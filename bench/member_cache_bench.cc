// The state cache's members: what one cached member costs, 100,000 members
// arriving as GUILD_MEMBERS_CHUNKs of 1,000 after a GUILD_CREATE (as
// bench/run's memory workload sends them), in two shapes: the benchmark's
// members (user name "uyeN", discriminator "0", no avatar, no nick, a third
// with one role) and members as a real server has them (an avatar hash, a
// longer name, a nick for every fourth, up to three roles). Each shape is
// measured in a child process of its own: heap bytes are what glibc reports
// in use, mapped blocks included, after the events minus before; RSS is the
// process's resident memory the same way (decoding's buffers included).
// Then the speed of a member look-up and of applying a chunk.
//
//   build-bench/member_cache_bench [--benchmark_filter=...]
//
// The memory figures come first, measured before any benchmark allocates.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "discord/cache.h"
#include "discord/json.h"

namespace {

constexpr uint64_t kFirstUser = 1300000000000000000;
constexpr int kMembers = 100000;
constexpr int kChunk = 1000;

enum class Shape { kBenchmark, kRealistic };

std::string MemberJson(uint64_t i, Shape shape) {
  const std::string id = std::to_string(kFirstUser + i * 4096);
  std::string name = "uye" + std::to_string(i);
  std::string avatar = "null";
  std::string nick = "null";
  std::string roles = i % 3 == 0 ? R"("1300000000000000010")" : "";
  if (shape == Shape::kRealistic) {
    name = "kullanici." + std::to_string(i);
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15u),
                  static_cast<unsigned long long>(~i * 0xC2B2AE3D27D4EB4Fu));
    avatar = std::string("\"") + (i % 10 == 0 ? "a_" : "") + hex + "\"";
    if (i % 4 == 0) nick = "\"Takma Ad " + std::to_string(i) + "\"";
    roles.clear();
    for (uint64_t r = 0; r < i % 4; ++r) roles += (r ? ",\"" : "\"") + std::to_string(1300000000000000010u + r) + "\"";
  }
  return R"({"user":{"id":")" + id + R"(","username":")" + name + R"(","avatar":)" + avatar +
         R"(,"discriminator":"0","public_flags":0,"flags":0,"banner":null,"accent_color":null,"global_name":null},"roles":[)" +
         roles + R"(],"nick":)" + nick +
         R"(,"avatar":null,"joined_at":"2024-03-01T09:00:00.000000+00:00","deaf":false,"mute":false,"flags":0,"pending":false,"communication_disabled_until":null})";
}

std::string ChunkJson(int first, int count, Shape shape, int index) {
  std::string s = R"({"guild_id":"1300000000000000001","members":[)";
  for (int i = 0; i < count; ++i) {
    if (i) s += ",";
    s += MemberJson(static_cast<uint64_t>(first + i), shape);
  }
  return s + R"(],"chunk_index":)" + std::to_string(index) + R"(,"chunk_count":)" +
         std::to_string(kMembers / kChunk) + "}";
}

const char kGuildCreate[] =
    R"({"id":"1300000000000000001","name":"Sunucu","owner_id":"1300000000000000002","member_count":100000,
        "roles":[{"id":"1300000000000000001","name":"@everyone","permissions":"0","position":0},
                 {"id":"1300000000000000010","name":"Üye","position":1}],
        "channels":[{"id":"1300000000000000003","type":0,"name":"genel"}],"members":[],"voice_states":[]})";

void Apply(discord::Cache& cache, std::string_view type, const std::string& d) {
  util::Result<discord::json::Event> e = discord::json::DecodeEvent(type, d);
  if (!e.ok()) {
    std::fprintf(stderr, "%s: %s\n", std::string(type).c_str(), e.status().ToString().c_str());
    std::exit(1);
  }
  cache.Apply(*e);
}

// A field of /proc/self/status in KiB ("VmRSS").
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

void BytesPerMember(const char* label, Shape shape) {
  // The chunks' text is made first, so that only the cache's growth and
  // what decoding leaves behind count.
  std::vector<std::string> chunks;
  for (int c = 0; c < kMembers / kChunk; ++c) chunks.push_back(ChunkJson(c * kChunk, kChunk, shape, c));
  auto cache = std::make_unique<discord::Cache>();
  Apply(*cache, "GUILD_CREATE", kGuildCreate);
  malloc_trim(0);
  const size_t heap0 = mallinfo2().uordblks + mallinfo2().hblkhd;
  const long rss0 = StatusKiB("VmRSS");
  for (const std::string& chunk : chunks) Apply(*cache, "GUILD_MEMBERS_CHUNK", chunk);
  const size_t heap = mallinfo2().uordblks + mallinfo2().hblkhd - heap0;
  const long rss = StatusKiB("VmRSS") - rss0;
  std::printf("%-26s %zu members: heap %5.1f B/member, RSS %5.1f B/member\n", label,
              cache->MemberCount(discord::GuildId(1300000000000000001)), static_cast<double>(heap) / kMembers,
              rss * 1024.0 / kMembers);
}

// Runs BytesPerMember in a child process, so that neither shape sees the
// other's freed memory.
void BytesPerMemberApart(const char* label, Shape shape) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    BytesPerMember(label, shape);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

void BM_GetMember(benchmark::State& state) {
  discord::Cache cache;
  Apply(cache, "GUILD_CREATE", kGuildCreate);
  for (int c = 0; c < kMembers / kChunk; ++c) {
    Apply(cache, "GUILD_MEMBERS_CHUNK", ChunkJson(c * kChunk, kChunk, Shape::kRealistic, c));
  }
  std::vector<discord::UserId> ids;
  for (uint64_t i = 0; i < 4096; ++i) ids.push_back(discord::UserId(kFirstUser + (i * 7919 % kMembers) * 4096));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetMember(discord::GuildId(1300000000000000001), ids[i++ % ids.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMember);

// Decoding and applying one chunk of 1,000 members (they replace the same
// 1,000 cached members each time).
void BM_ApplyChunk(benchmark::State& state) {
  discord::Cache cache;
  Apply(cache, "GUILD_CREATE", kGuildCreate);
  const std::string chunk = ChunkJson(0, kChunk, Shape::kRealistic, 0);
  for (auto _ : state) Apply(cache, "GUILD_MEMBERS_CHUNK", chunk);
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_ApplyChunk);

}  // namespace

int main(int argc, char** argv) {
  BytesPerMemberApart("as bench/run's members", Shape::kBenchmark);
  BytesPerMemberApart("with avatars and nicks", Shape::kRealistic);
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
