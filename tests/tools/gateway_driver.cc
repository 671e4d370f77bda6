// A small program for the gateway integration tests: opens a discord::Client
// against the given API URL, subscribes to every event and prints each
// handler call as one JSON line on standard output.
//
//   DISCORD_TOKEN=... gateway_driver <api_url> [intents]
//
// Output lines: {"open":"ok"} or {"open":"error","error":...,"code":...}
// once; then {"event":<name>, ...fields} per handler call. A MESSAGE_CREATE
// whose content is "block N" waits N seconds inside its handler, "lock N"
// holds a shared lock for N seconds (a second "lock" waits for it); both
// print {"event":"HANDLER_DONE","id":...} when they finish, so that a test
// can show that other events were handled meanwhile.
//
// Commands on standard input, one per line:
//   presence <status> <activity type> <name...>  -> {"presence":"ok"|"error",...}
//   members <guild id>                           -> {"members":<cached count>}
//   self                                         -> {"self":<user id>}
//   close                                        -> {"close":"ok"|"error",...}, exit 0
// End of input closes as well.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "discord/client.h"
#include "util/async.h"
#include "util/log.h"
#include "id_json.h"

namespace {

using nlohmann::json;

void Emit(const json& j) {
  util::PrintLine(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// {key: "error", error: <text>, code: <Discord's code or 0>}
json ErrorJson(const char* key, const util::Status& s) {
  return {{key, "error"}, {"error", s.message()}, {"code", s.remote_code()}};
}

// Taken by "lock N" messages. A coroutine waiting for it belongs to it, so
// it goes before the runtime (main).
util::AsyncMutex* g_lock = nullptr;

util::Task<void> OnMessage(discord::Session&, const discord::MessageCreate& e) {
  const discord::Message& m = e.message;
  Emit({{"event", "MESSAGE_CREATE"}, {"id", m.id}, {"channel_id", m.channel_id}, {"content", m.content},
        {"author_id", m.author.id}});
  std::istringstream words(m.content);
  std::string verb;
  int seconds = 0;
  if (!(words >> verb >> seconds) || seconds <= 0 || seconds > 120) co_return;
  if (verb == "block") {
    co_await util::SleepFor(std::chrono::seconds(seconds));
  } else if (verb == "lock") {
    util::AsyncMutex::Guard lock = co_await g_lock->Lock();
    co_await util::SleepFor(std::chrono::seconds(seconds));
  } else {
    co_return;
  }
  Emit({{"event", "HANDLER_DONE"}, {"id", m.id}});
}

json Roles(const std::vector<discord::RoleId>& roles) { return json(roles); }

void Subscribe(discord::Client& c) {
  c.On<discord::MessageCreate>(OnMessage);
  c.On<discord::GuildMemberAdd>([](discord::Session&, const discord::GuildMemberAdd& e) -> util::Task<void> {
    Emit({{"event", "GUILD_MEMBER_ADD"}, {"guild_id", e.member.guild_id}, {"user_id", e.member.user.id}});
    co_return;
  });
  c.On<discord::GuildMemberRemove>([](discord::Session&, const discord::GuildMemberRemove& e) -> util::Task<void> {
    Emit({{"event", "GUILD_MEMBER_REMOVE"}, {"guild_id", e.guild_id}, {"user_id", e.user.id}});
    co_return;
  });
  c.On<discord::GuildMemberUpdate>([](discord::Session&, const discord::GuildMemberUpdate& e) -> util::Task<void> {
    json j = {{"event", "GUILD_MEMBER_UPDATE"}, {"user_id", e.member.user.id}, {"roles", Roles(e.member.roles)}};
    j["before_roles"] = e.before ? Roles(e.before->roles) : json(nullptr);
    Emit(j);
    co_return;
  });
  c.On<discord::GuildRoleCreate>([](discord::Session&, const discord::GuildRoleCreate& e) -> util::Task<void> {
    Emit({{"event", "GUILD_ROLE_CREATE"}, {"role_id", e.role.id}, {"name", e.role.name}});
    co_return;
  });
  c.On<discord::GuildRoleUpdate>([](discord::Session&, const discord::GuildRoleUpdate& e) -> util::Task<void> {
    Emit({{"event", "GUILD_ROLE_UPDATE"}, {"role_id", e.role.id}, {"name", e.role.name}});
    co_return;
  });
  c.On<discord::GuildRoleDelete>([](discord::Session&, const discord::GuildRoleDelete& e) -> util::Task<void> {
    Emit({{"event", "GUILD_ROLE_DELETE"}, {"role_id", e.role_id}});
    co_return;
  });
  c.On<discord::ChannelCreate>([](discord::Session&, const discord::ChannelCreate& e) -> util::Task<void> {
    Emit({{"event", "CHANNEL_CREATE"}, {"channel_id", e.channel.id}, {"name", e.channel.name}});
    co_return;
  });
  c.On<discord::ChannelDelete>([](discord::Session&, const discord::ChannelDelete& e) -> util::Task<void> {
    Emit({{"event", "CHANNEL_DELETE"}, {"channel_id", e.channel.id}});
    co_return;
  });
  c.On<discord::InteractionCreate>([](discord::Session&, const discord::InteractionCreate& e) -> util::Task<void> {
    Emit({{"event", "INTERACTION_CREATE"}, {"id", e.interaction.id}, {"custom_id", e.interaction.custom_id}});
    co_return;
  });
  c.On<discord::VoiceStateUpdate>([](discord::Session&, const discord::VoiceStateUpdate& e) -> util::Task<void> {
    json j = {{"event", "VOICE_STATE_UPDATE"}, {"user_id", e.state.user_id}, {"channel_id", e.state.channel_id}};
    j["before_channel_id"] = e.before ? json(e.before->channel_id) : json(nullptr);
    Emit(j);
    co_return;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: DISCORD_TOKEN=... gateway_driver <api_url> [intents]\n";
    return 2;
  }
  const char* token = std::getenv("DISCORD_TOKEN");
  discord::ClientOptions options;
  options.token = token ? token : "";
  options.api_url = argv[1];
  options.intents = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 34435;
  // Ends in the client's order: close, stop the runtime, drop its
  // connections, destroy it (with the handlers still waiting), then the
  // client (client.h).
  auto rt = std::make_unique<util::Runtime>(2);
  auto lock = std::make_unique<util::AsyncMutex>();
  g_lock = lock.get();
  auto created = discord::Client::New(options, rt->executor());
  if (!created.ok()) {
    Emit(ErrorJson("open", created.status()));
    return 1;
  }
  std::unique_ptr<discord::Client> client = std::move(created).value();
  client->SetIntents(options.intents);
  Subscribe(*client);

  util::Status opened = client->Open();
  if (!opened.ok()) {
    Emit(ErrorJson("open", opened));
    return 1;
  }
  Emit({{"open", "ok"}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "presence") {
      discord::Presence p;
      discord::Activity a;
      in >> p.status >> a.type;
      std::getline(in >> std::ws, a.name);
      p.activities.push_back(a);
      util::Status s = util::RunBlocking(rt->executor(), client->UpdatePresence(p));
      Emit(s.ok() ? json{{"presence", "ok"}} : ErrorJson("presence", s));
    } else if (cmd == "members") {
      std::string guild;
      in >> guild;
      Emit({{"members", client->state().MemberCount(discord::IdArg<discord::GuildId>(guild))}});
    } else if (cmd == "self") {
      auto self = client->state().Self();
      Emit({{"self", self ? json(self->id) : json(nullptr)}});
    } else if (cmd == "close") {
      break;
    } else if (!cmd.empty()) {
      Emit({{"unknown_command", cmd}});
    }
  }
  util::Status closed = client->Close();
  Emit(closed.ok() ? json{{"close", "ok"}} : ErrorJson("close", closed));
  rt->Stop();
  client->DropConnections();
  lock.reset();
  rt.reset();
  return 0;
}
