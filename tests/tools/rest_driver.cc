// Drives discord::Rest for integration tests: reads JSON lines on stdin and
// prints one JSON line per command on stdout.
//
// First line: {"api_url": "...", "token": "...", "user_agent": "..."} (the
// token comes on stdin so that it is never on a command line).
// Then commands: {"id": <any>, "op": "<Rest method>", ...arguments}, answered
// with {"id", "ok": true, "result": ..., "ms"} or {"id", "ok": false,
// "error", "kind", "http_status", "code", "ms"}. {"op": "parallel", "calls":
// [command, ...]} runs the calls at once, each as a coroutine of its own on a
// runtime of two threads, and answers
// {"id", "results": [answer, ...]} in the order given; a call's "delay_ms"
// makes it wait that long before it starts. Raw bytes travel as
// base64: "content_b64" for content, "data_b64" for a file's data.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "discord/rest.h"
#include "util/async.h"
#include "id_json.h"

namespace {

using Json = nlohmann::json;

// Reads an optional text field. A missing key and a value of another type both give def, so an ID
// sent as a JSON number reads as "" and then becomes no ID in IdArg.
std::string Str(const Json& j, const char* key, const std::string& def = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}

// Same leniency as Str, for whole numbers: 5 is taken, while 5.0 and "5" give def.
int Int(const Json& j, const char* key, int def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : def;
}

// EVP_DecodeBlock turns each 4 characters into 3 bytes and counts padding as zero bytes, so the
// padding has to be cut off afterwards. "aGk=" decodes to n = 3 with pad = 1, which leaves the 2
// bytes "hi".
std::string Base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Malformed base64 gives the same empty string as empty input; the command still runs with it.
  if (n < 0) return "";
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The names are part of the output format that tests compare against. The switch has no default,
// so a compiler that checks enum switches can point out a code added later; "?" covers a value
// outside the enum.
const char* Kind(util::Status::Code c) {
  using C = util::Status::Code;
  switch (c) {
    case C::kOk: return "ok";
    case C::kNotFound: return "not_found";
    case C::kInvalidArgument: return "invalid_argument";
    case C::kIOError: return "io";
    case C::kRemote: return "remote";
    case C::kTimeout: return "timeout";
    case C::kClosed: return "closed";
    case C::kUnavailable: return "unavailable";
    case C::kInternal: return "internal";
  }
  return "?";
}

// The failure half of an answer. It carries no "id" or "ms", because Timed adds those to successes
// and failures alike.
Json Fail(const util::Status& s) {
  return {{"ok", false},
          {"error", s.message()},
          {"kind", Kind(s.code())},
          {"http_status", s.http_status()},
          {"code", s.remote_code()}};
}

Json UserJson(const discord::User& u) {
  return {{"id", u.id}, {"username", u.username}, {"bot", u.bot}};
}

Json MessageJson(const discord::Message& m) {
  return {{"id", m.id}, {"channel_id", m.channel_id}, {"content", m.content}, {"author", UserJson(m.author)}};
}

// Builds the parameters from the command's own keys. Fields left out become empty strings or
// lists, apart from those guarded by contains, which keep the struct's default.
discord::CreateMessageParams MessageParams(const Json& c) {
  discord::CreateMessageParams p;
  // If "content_b64" is there it wins over "content", even when it decodes to nothing.
  p.content = c.contains("content_b64") ? Base64Decode(Str(c, "content_b64")) : Str(c, "content");
  for (const auto& e : c.value("embeds", Json::array())) {
    discord::Embed em;
    em.title = Str(e, "title");
    em.description = Str(e, "description");
    // Set only when the key is given, so that an explicit 0 (black) is passed on as a colour and
    // not confused with leaving it out.
    if (e.contains("color")) em.color = Int(e, "color");
    em.timestamp = Str(e, "timestamp");
    em.thumbnail_url = Str(e, "thumbnail_url");
    em.author_name = Str(e, "author_name");
    em.author_icon_url = Str(e, "author_icon_url");
    em.footer_text = Str(e, "footer_text");
    em.footer_icon_url = Str(e, "footer_icon_url");
    for (const auto& f : e.value("fields", Json::array())) {
      em.fields.push_back({Str(f, "name"), Str(f, "value"), f.value("inline", false)});
    }
    p.embeds.push_back(std::move(em));
  }
  for (const auto& r : c.value("components", Json::array())) {
    discord::ActionRow row;
    for (const auto& b : r.value("buttons", Json::array())) {
      row.buttons.push_back({Str(b, "label"), Int(b, "style", 1), Str(b, "emoji_name"), Str(b, "custom_id")});
    }
    p.components.push_back(std::move(row));
  }
  // The check has to come first: operator[] on a const Json requires that the key exists.
  if (c.contains("file")) {
    const Json& f = c["file"];
    discord::Attachment a;
    a.filename = Str(f, "filename");
    a.content_type = Str(f, "content_type");
    a.data = f.contains("data_b64") ? Base64Decode(Str(f, "data_b64")) : Str(f, "data");
    p.file = std::move(a);
  }
  return p;
}

// For calls that return a value: render turns it into the "result" field and runs only on success,
// since a failed Result has no value to read.
template <typename T, typename F>
Json Answer(const util::Result<T>& r, F render) {
  if (!r.ok()) return Fail(r.status());
  return {{"ok", true}, {"result", render(*r)}};
}

// For calls that return only a status; a success then has no "result" field.
Json Answer(const util::Status& s) { return s.ok() ? Json{{"ok", true}} : Fail(s); }

// Picks the Rest method by name and awaits it. Both parameters are references held across
// suspension, so the caller must keep rest and c alive until the task ends: Timed does so by
// awaiting it, and main by blocking.
util::Task<Json> Run(discord::Rest& rest, const Json& c) {
  const std::string op = Str(c, "op");
  if (op == "GetGatewayBot") {
    co_return Answer(co_await rest.GetGatewayBot(), [](const discord::GatewayBot& g) {
      return Json{{"url", g.url}, {"shards", g.shards}, {"max_concurrency", g.max_concurrency}};
    });
  }
  if (op == "CreateMessage") {
    co_return Answer(co_await rest.CreateMessage(discord::IdArg<discord::ChannelId>(Str(c, "channel_id")), MessageParams(c)), MessageJson);
  }
  if (op == "DeleteMessage") co_return Answer(co_await rest.DeleteMessage(discord::IdArg<discord::ChannelId>(Str(c, "channel_id")), discord::IdArg<discord::MessageId>(Str(c, "message_id"))));
  if (op == "GetChannelMessages") {
    co_return Answer(co_await rest.GetChannelMessages(discord::IdArg<discord::ChannelId>(Str(c, "channel_id")), Int(c, "limit", 50)),
                  [](const std::vector<discord::Message>& ms) {
                    Json a = Json::array();
                    for (const auto& m : ms) a.push_back(MessageJson(m));
                    return a;
                  });
  }
  if (op == "TimeoutGuildMember") {
    co_return Answer(co_await rest.TimeoutGuildMember(discord::IdArg<discord::GuildId>(Str(c, "guild_id")), discord::IdArg<discord::UserId>(Str(c, "user_id")), Str(c, "until")));
  }
  if (op == "AddGuildMemberRole") {
    co_return Answer(co_await rest.AddGuildMemberRole(discord::IdArg<discord::GuildId>(Str(c, "guild_id")), discord::IdArg<discord::UserId>(Str(c, "user_id")), discord::IdArg<discord::RoleId>(Str(c, "role_id"))));
  }
  if (op == "GetGuild") {
    co_return Answer(co_await rest.GetGuild(discord::IdArg<discord::GuildId>(Str(c, "guild_id")), c.value("with_counts", false)), [](const discord::Guild& g) {
      return Json{{"id", g.id},
                  {"name", g.name},
                  {"owner_id", g.owner_id},
                  {"member_count", g.member_count},
                  {"approximate_member_count", g.approximate_member_count}};
    });
  }
  if (op == "GetGuildRoles") {
    co_return Answer(co_await rest.GetGuildRoles(discord::IdArg<discord::GuildId>(Str(c, "guild_id"))), [](const std::vector<discord::Role>& rs) {
      Json a = Json::array();
      for (const auto& r : rs) a.push_back({{"id", r.id}, {"name", r.name}});
      return a;
    });
  }
  if (op == "GetGuildMember") {
    co_return Answer(co_await rest.GetGuildMember(discord::IdArg<discord::GuildId>(Str(c, "guild_id")), discord::IdArg<discord::UserId>(Str(c, "user_id"))), [](const discord::Member& m) {
      return Json{{"user", UserJson(m.user)}, {"roles", m.roles}, {"nick", m.nick}, {"guild_id", m.guild_id}};
    });
  }
  if (op == "GetUser") co_return Answer(co_await rest.GetUser(discord::IdArg<discord::UserId>(Str(c, "user_id"))), UserJson);
  if (op == "CreateGuildChannel") {
    discord::CreateChannelParams p;
    p.name = Str(c, "name");
    p.type = Int(c, "type");
    p.parent_id = discord::IdArg<discord::ChannelId>(Str(c, "parent_id"));
    for (const auto& o : c.value("permission_overwrites", Json::array())) {
      // The permission sets are read as text; a JSON number here would be read as "".
      p.permission_overwrites.push_back({discord::IdArg<discord::AnyId>(Str(o, "id")), Int(o, "type"), Str(o, "allow"), Str(o, "deny")});
    }
    co_return Answer(co_await rest.CreateGuildChannel(discord::IdArg<discord::GuildId>(Str(c, "guild_id")), p), [](const discord::Channel& ch) {
      return Json{{"id", ch.id}, {"name", ch.name}, {"type", ch.type}, {"parent_id", ch.parent_id}};
    });
  }
  if (op == "DeleteChannel") co_return Answer(co_await rest.DeleteChannel(discord::IdArg<discord::ChannelId>(Str(c, "channel_id"))));
  if (op == "CreateInteractionResponse") {
    discord::InteractionResponse r;
    r.type = Int(c, "type", 4);
    r.content = Str(c, "content");
    r.flags = Int(c, "flags");
    // "token" is here the interaction's token from the command, not the bot token of the first
    // line.
    co_return Answer(co_await rest.CreateInteractionResponse(discord::IdArg<discord::InteractionId>(Str(c, "interaction_id")), Str(c, "token"), r));
  }
  // The kind "driver" marks an error of this program's input, as opposed to one reported by Rest.
  co_return Json{{"ok", false}, {"error", "unknown op " + op}, {"kind", "driver"}};
}

// Wraps Run with what each answer needs. The clock starts after the delay, so a call with
// "delay_ms" 100 that takes 30 ms reports about 30.
util::Task<Json> Timed(discord::Rest& rest, const Json& c) {
  if (int delay = Int(c, "delay_ms"); delay > 0) co_await util::SleepFor(std::chrono::milliseconds(delay));
  auto start = std::chrono::steady_clock::now();
  Json out = co_await Run(rest, c);
  out["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Echoed as it came, whatever its JSON type; a command without an id gets an answer without one.
  if (c.contains("id")) out["id"] = c["id"];
  co_return out;
}

// The calls of one "parallel" command: each a coroutine of its own; Wait()
// returns once all have answered.
struct Parallel {
  // Slot i belongs to call i, which keeps the answers in the order given whichever call finishes
  // first.
  std::vector<Json> results;
  std::mutex mu;
  std::condition_variable cv;
  size_t left = 0;  // guarded by mu

  // The call is taken by value, so it lives in the coroutine's frame while Timed refers to it.
  // rest and all are plain pointers and must outlive the coroutine; main ensures that by calling
  // Wait before all goes out of scope.
  static util::Task<void> One(discord::Rest* rest, Json call, Parallel* all, size_t i) {
    Json out = co_await Timed(*rest, call);
    // Locked only after the await, so the mutex is never held across a suspension.
    std::lock_guard<std::mutex> lock(all->mu);
    all->results[i] = std::move(out);
    // Notified with mu still held: Wait needs mu to return, so it cannot let the Parallel be
    // destroyed while notify_all is using cv.
    if (--all->left == 0) all->cv.notify_all();
  }
  // Blocks the calling thread, so it belongs on main's thread and not on the runtime's. With no
  // calls, left is 0 from the start and it returns at once.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return left == 0; });
  }
};

// Invalid UTF-8 is replaced, where dump would otherwise throw. The flush matters because a test
// waits for the answer before it goes on. Only main's thread calls this, so lines do not mix.
void Print(const Json& j) {
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  Json config = Json::parse(line, nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    std::cerr << "rest_driver: the first line must be a JSON object\n";
    return 2;
  }
  discord::RestOptions options;
  options.api_url = Str(config, "api_url");
  options.token = Str(config, "token");
  options.user_agent = Str(config, "user_agent");
  options.disable_rate_limits = config.value("disable_rate_limits", false);
  discord::Rest rest(options);
  // Declared after rest and therefore destroyed before it, which is why the connections are
  // dropped explicitly at the end.
  util::Runtime rt(2);

  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json c = Json::parse(line, nullptr, false);
    if (c.is_discarded() || !c.is_object()) {
      Print({{"ok", false}, {"error", "bad command line"}, {"kind", "driver"}});
      continue;
    }
    if (Str(c, "op") == "parallel") {
      const Json calls = c.value("calls", Json::array());
      Parallel all;
      // Both the slots and the full count are set before the first Spawn, because a call may
      // finish on a runtime thread while this loop is still starting others. Counting up inside
      // the loop could reach 0 early and end Wait too soon.
      all.results.resize(calls.size());
      all.left = calls.size();
      for (size_t i = 0; i < calls.size(); ++i) {
        util::Spawn(rt.executor(), Parallel::One(&rest, calls[i], &all, i), "rest_driver: call");
      }
      all.Wait();
      Json out = {{"results", all.results}};
      if (c.contains("id")) out["id"] = c["id"];
      Print(out);
      continue;
    }
    // Blocks until the answer is there, so separate command lines never overlap and c outlives the
    // task that refers to it.
    Print(util::RunBlocking(rt.executor(), Timed(rest, c)));
  }
  // The runtime's sockets go before the runtime itself.
  rt.Stop();
  rest.DropConnections();
  return 0;
}
