// Gateway event throughput and cache footprint of the Discord layer:
//
//   BM_MessageCreate/<bytes>          whole frames (DecodeFrame + Dispatch:
//                                     decode, cache apply) of a ~1 KB and a
//                                     ~4.6 KB MESSAGE_CREATE; bytes/s
//   BM_MessageCreateWithHandler/...   the same plus one subscribed no-op
//                                     handler started as a coroutine on the
//                                     runtime (two threads)
//   BM_MembersChunk                   a GUILD_MEMBERS_CHUNK of 1000 members
//                                     decoded and applied; bytes/s, members/s
//   BM_CacheMemory100k                resident memory added by caching a
//                                     guild of 100,000 members (GUILD_CREATE
//                                     + 100 chunks), per member
//
// Run: build/decode_bench (add --benchmark_filter=Memory for the footprint).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "discord/cache.h"
#include "discord/dispatch.h"
#include "discord/json.h"
#include "unit/discord/fake_session.h"
#include "util/async.h"

namespace {

using namespace discord;

// Draws from 1.1e18 up to just under 1.4e18, so the text has 19 digits whatever the generator
// returns. Repeats are not checked for: among 100,000 draws from 3e17 values a clash has a chance
// of about 1 in 60 million, and BM_CacheMemory100k's member count would show it.
std::string Snowflake64(std::mt19937_64& rng) {
  // 2023-2026 snowflakes: 19 digits.
  return std::to_string(1100000000000000000ULL + rng() % 300000000000000000ULL);
}

std::string Hex32(std::mt19937_64& rng) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += kHex[rng() % 16];
  return s;
}

std::string Name(std::mt19937_64& rng) {
  static const char* kParts[] = {"ayse", "mehmet", "zeynep", "emre", "elif", "can", "deniz", "kaan", "_tr", "42", "x"};
  std::string s;
  // n is fixed once, at 2 or 3, when the loop starts. The 11 has to equal the number of entries in
  // kParts: a larger value would read past the array.
  for (int i = 0, n = 2 + static_cast<int>(rng() % 2); i < n; ++i) s += kParts[rng() % 11];
  return s;
}

// A member object as GUILD_MEMBERS_CHUNK sends it (about 400 bytes).
std::string MemberJson(std::mt19937_64& rng, const std::vector<std::string>& roles) {
  const std::string name = Name(rng);
  // The value carries its own quotes, so that null can stand bare in the JSON. Seven in ten
  // members get a hash, and a fifth of those the "a_" prefix.
  std::string avatar = rng() % 10 < 7 ? "\"" + std::string(rng() % 5 == 0 ? "a_" : "") + Hex32(rng) + "\"" : "null";
  std::string role_list;
  // Zero to three roles, picked with replacement, so one member may list the same role twice.
  // `roles` must not be empty, since its size is the divisor.
  for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
    role_list += (i ? ",\"" : "\"") + roles[rng() % roles.size()] + "\"";
  }
  std::string nick = rng() % 5 == 0 ? "\"" + name + " 🌙\"" : "null";
  return R"({"user":{"id":")" + Snowflake64(rng) + R"(","username":")" + name +
         R"(","global_name":")" + name + R"(","discriminator":"0","avatar":)" + avatar +
         R"(,"avatar_decoration_data":null,"public_flags":0,"flags":0,"banner":null,"accent_color":null},"roles":[)" +
         role_list + R"(],"nick":)" + nick +
         R"(,"avatar":null,"banner":null,"joined_at":"2024-03-01T09:00:00.000000+00:00","premium_since":null,"deaf":false,"mute":false,"flags":0,"pending":false,"communication_disabled_until":null})";
}

// Forty fixed ids, the same on every call. GuildCreateFrame lists just the @everyone role, so
// members refer to roles which that frame does not describe.
std::vector<std::string> Roles() {
  std::vector<std::string> roles;
  for (int i = 0; i < 40; ++i) roles.push_back(std::to_string(1200000000000000000ULL + i * 7919));
  return roles;
}

// The members array is left empty: member_count merely announces the number, and the members
// themselves come through ChunkFrame. The guild id 111 must stay the same here, in ChunkFrame and
// in the MemberCount check.
std::string GuildCreateFrame(int member_count) {
  return R"({"op":0,"s":2,"t":"GUILD_CREATE","d":{"id":"111","name":"Sunucu","owner_id":"222","member_count":)" +
         std::to_string(member_count) +
         R"(,"roles":[{"id":"111","name":"@everyone"}],"channels":[{"id":"333","type":0,"name":"genel"}],"members":[],"voice_states":[]}})";
}

// `index` counts from zero, so a guild sent in 100 chunks uses 0 to 99 with a count of 100. The
// sequence number stays 3 in every chunk, which does no harm here because Feed passes on just the
// event's type and data.
std::string ChunkFrame(std::mt19937_64& rng, const std::vector<std::string>& roles, int members, int index,
                       int count) {
  std::string s = R"({"op":0,"s":3,"t":"GUILD_MEMBERS_CHUNK","d":{"guild_id":"111","members":[)";
  for (int i = 0; i < members; ++i) {
    if (i) s += ",";
    s += MemberJson(rng, roles);
  }
  return s + R"(],"chunk_index":)" + std::to_string(index) + R"(,"chunk_count":)" + std::to_string(count) +
         R"(,"not_found":[],"nonce":null}})";
}

// A MESSAGE_CREATE frame of about `target` bytes: the documented shape with
// today's extra fields, its content grown to the size.
std::string MessageFrame(size_t target) {
  // The head ends inside the open content string and the tail begins with its closing quote. The
  // filler goes in between without escaping, so it must hold no double quote, backslash or control
  // character.
  std::string head = R"({"t":"MESSAGE_CREATE","s":57,"op":0,"d":{"type":0,"tts":false,"timestamp":"2026-01-05T10:21:33.512000+00:00","referenced_message":null,"pinned":false,"nonce":"1325457389384974336","mentions":[{"username":"botum","public_flags":0,"id":"1300000000000000999","global_name":null,"discriminator":"1234","bot":true,"avatar":null}],"mention_roles":[],"mention_everyone":false,"member":{"roles":["1200000000000000666"],"premium_since":null,"pending":false,"nick":null,"mute":false,"joined_at":"2024-03-01T09:00:00.000000+00:00","flags":0,"deaf":false,"communication_disabled_until":null,"banner":null,"avatar":null},"id":"1325457390630682685","flags":0,"embeds":[],"edited_timestamp":null,"content":")";
  std::string tail = R"(","components":[],"channel_type":0,"channel_id":"1300000000000000333","author":{"username":"ayse","public_flags":0,"primary_guild":null,"id":"1300000000000000777","global_name":"Ayşe","discriminator":"0","clan":null,"avatar_decoration_data":null,"avatar":"a_1f2e3d4c5b6a79880f1e2d3c4b5a6978"},"attachments":[],"guild_id":"1300000000000000111"}})";
  const std::string words = "merhaba arkadaşlar, bugün sunucuda etkinlik var <@1300000000000000999> İstanbul'da buluşalım mı? ";
  std::string content;
  while (head.size() + content.size() + tail.size() < target) content += words;
  // The filler overshoots and is cut back to the exact byte count. If the fixed parts alone exceed
  // `target`, the content is empty and the frame is longer than asked; the frame_bytes counter
  // shows the real size. The cut can fall inside a two-byte letter, so trailing continuation bytes
  // are dropped next.
  content.resize(target > head.size() + tail.size() ? target - head.size() - tail.size() : 0);
  while (!content.empty() && (static_cast<unsigned char>(content.back()) & 0xC0) == 0x80) content.pop_back();
  // Removes the lead byte left at the end, as half a letter would be invalid UTF-8. A whole letter
  // at the end goes too: for "ş" (C5 9F) the loop takes 9F and this line C5, leaving the frame two
  // bytes short of the target.
  if (!content.empty() && static_cast<unsigned char>(content.back()) >= 0xC0) content.pop_back();
  return head + content + tail;
}

// Takes one frame along the path being measured: the envelope is parsed first, then its type and
// payload go to the dispatcher. A parse error returns before Dispatch, so the caller sees the
// first failure of either step.
util::Status Feed(Dispatcher& d, const std::string& text) {
  util::Result<json::Frame> f = json::DecodeFrame(text);
  if (!f.ok()) return f.status();
  return d.Dispatch(f->t, f->d);
}

void BM_MessageCreate(benchmark::State& state) {
  const std::string frame = MessageFrame(static_cast<size_t>(state.range(0)));
  util::Runtime rt(2);
  testing::FakeSession session(rt.executor(), 0);  // no message cache
  Cache& cache = session.cache();
  // Declared after the runtime and the session, so it is destroyed before them; it was given
  // references to the session and its cache.
  Dispatcher d(session, cache, rt.executor(), [](GuildId) {});
  for (auto _ : state) {
    util::Status s = Feed(d, frame);
    // Without this check, frames rejected early would count as very fast ones.
    if (!s.ok()) state.SkipWithError(s.ToString().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_MessageCreate)->Arg(1024)->Arg(4608);

void BM_MessageCreateWithHandler(benchmark::State& state) {
  const std::string frame = MessageFrame(static_cast<size_t>(state.range(0)));
  util::Runtime rt(2);
  testing::FakeSession session(rt.executor(), 0);  // no message cache
  Cache& cache = session.cache();
  Dispatcher d(session, cache, rt.executor(), [](GuildId) {});
  std::atomic<int64_t> handled{0};
  // The lambda holds `handled` by reference and runs on the runtime's threads, so the counter has
  // to outlive every started handler; the wait after the loop sees to that. Relaxed order is
  // enough, because the count publishes no other data.
  d.On<MessageCreate>([&](Session&, const MessageCreate& e) -> util::Task<void> {
    handled.fetch_add(1, std::memory_order_relaxed);
    co_return;
  });
  for (auto _ : state) {
    util::Status s = Feed(d, frame);
    if (!s.ok()) state.SkipWithError(s.ToString().c_str());
  }
  // Timing has stopped with the loop; let the last handlers finish before
  // the dispatcher and counter go.
  while (handled.load() < static_cast<int64_t>(state.iterations())) usleep(1000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["runtime_threads"] = static_cast<double>(rt.threads());
}
// Handlers run on other threads, so the rates are taken from wall-clock time instead of the main
// thread's CPU time.
BENCHMARK(BM_MessageCreateWithHandler)->Arg(1024)->Arg(4608)->UseRealTime();

void BM_MembersChunk(benchmark::State& state) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> roles = Roles();
  const std::string chunk = ChunkFrame(rng, roles, 1000, 0, 1);
  util::Runtime rt(2);
  testing::FakeSession session(rt.executor(), 0);  // no message cache
  Cache& cache = session.cache();
  Dispatcher d(session, cache, rt.executor(), [](GuildId) {});
  // Fed before the timed loop, so that the guild named by the chunk has been announced and its
  // cost stays out of the figures. The same 1000 ids then arrive in every iteration: after the
  // first, the chunk repeats members already sent.
  if (!Feed(d, GuildCreateFrame(1000)).ok()) state.SkipWithError("GUILD_CREATE");
  for (auto _ : state) {
    util::Status s = Feed(d, chunk);
    if (!s.ok()) state.SkipWithError(s.ToString().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  // One item is one member, not one chunk, which makes the items rate members per second.
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["chunk_bytes"] = static_cast<double>(chunk.size());
}
BENCHMARK(BM_MembersChunk);

// The second field of statm is the resident size in pages: 25,600 pages of 4096 bytes make 100
// MiB. If the file can't be opened or parsed, the result is 0.
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_CacheMemory100k(benchmark::State& state) {
  constexpr int kMembers = 100000, kChunk = 1000;
  std::mt19937_64 rng(11);
  const std::vector<std::string> roles = Roles();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> chunks;
    // All the JSON text is built before the baseline reading and kept until after the last one, so
    // it is part of both and cancels out in the difference.
    for (int i = 0; i < kMembers / kChunk; ++i) chunks.push_back(ChunkFrame(rng, roles, kChunk, i, kMembers / kChunk));
    util::Runtime rt(1);  // no handler runs on it
    auto session = std::make_unique<testing::FakeSession>(rt.executor(), 0);  // its cache is empty yet
    Cache* cache = &session->cache();
    // Hands free heap pages back to the system first. Otherwise the cache could grow into pages
    // that are already resident, and the difference would come out too small.
    malloc_trim(0);
    const size_t before = ResidentBytes();
    state.ResumeTiming();

    // Created after the baseline, so the dispatcher's own memory is part of the measured growth.
    Dispatcher d(*session, *cache, rt.executor(), [](GuildId) {});
    if (!Feed(d, GuildCreateFrame(kMembers)).ok()) state.SkipWithError("GUILD_CREATE");
    for (const std::string& c : chunks) {
      if (!Feed(d, c).ok()) state.SkipWithError("chunk");
    }

    state.PauseTiming();
    // Gives back what decoding has freed, as far as the allocator can, so that the reading
    // reflects mainly what is still held.
    malloc_trim(0);
    // Both sizes are unsigned: if resident memory had shrunk, after - before would wrap to a huge
    // number. The lower bound turns that case into zero growth.
    const size_t after = std::max(ResidentBytes(), before);
    // The division below uses kMembers, so the per-member figure is meaningful just when that many
    // distinct members are in the cache.
    if (cache->MemberCount(GuildId(111)) != kMembers) state.SkipWithError("not every member cached");
    state.counters["members"] = static_cast<double>(cache->MemberCount(GuildId(111)));
    state.counters["rss_added_MB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
    // For example, 50 MiB of growth is 52,428,800 bytes, or about 524 bytes per member.
    state.counters["bytes_per_member"] = static_cast<double>(after - before) / kMembers;
    state.counters["rss_total_MB"] = static_cast<double>(after) / (1024.0 * 1024.0);
    state.ResumeTiming();
  }
}
// Fixed at one pass, since the library would otherwise choose the number itself; later passes
// would start from a heap already used by earlier ones.
BENCHMARK(BM_CacheMemory100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
