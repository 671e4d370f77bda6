// The route table: each Rest operation sends the method, path and
// rate-limit route of its row, and Resolve fills a row's parameters.
#include "discord/routes.h"
#include "discord/snowflake.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discord/rest.h"
#include "util/async.h"
#include "unit/id_text.h"

namespace discord {
namespace {

// Records every request and answers each with `answer`.
class RecordingSender : public RestSender {
 public:
  util::Task<util::Result<std::string>> Send(const RestRequest& request,
                                             std::chrono::steady_clock::time_point*) override {
    // Copies the request, because the reference belongs to the caller and the tests look at it
    // after the call has finished.
    requests.push_back(request);
    // Copies the member instead of moving it out, so a second request would get the same answer as
    // the first.
    co_return answer;
  }
  // The tests read this through a raw pointer after the sender has moved into a Rest. That pointer
  // holds only while the Rest lives.
  std::vector<RestRequest> requests;
  // An error by default, so an operation ends without a body to parse. A test that needs a body
  // replaces this before it hands the sender over.
  util::Result<std::string> answer = util::Status::Unavailable("the fake sends nothing");
};

// Reduces an operation's outcome to its Status. Together with the overload below, it lets each row
// end in the same St(...) call, whether the operation returns a Result or a plain Status.
template <typename T>
util::Status St(const util::Result<T>& r) {
  return r.status();
}
util::Status St(util::Status s) { return s; }

// A call of one operation (a coroutine; awaited at once, so its arguments
// may be literals) and the bodies it sends: named, since g++ 12 must not
// build them inside an awaited call.
using Call = util::Task<util::Status>;
// Default-constructed bodies are enough here, as the table compares method, path and route but no
// body.
const CreateMessageParams kMessage{};
const BulkDeleteParams kBulk{};
const CreateChannelParams kChannel{};
const InteractionResponse kResponse{};
const EditInteractionResponseParams kEdit{};

// One operation and the request expected from it. The two flags come last and have defaults, so a
// row spells them out only where one of them is false.
struct Row {
  const char* name;
  std::function<Call(Rest&)> call;
  const char* method;
  // Compared with the request's path and query joined, as in "/guilds/1?with_counts=true".
  const char* path;  // with the query
  // The method and the path template with its placeholders unfilled, so calls with different IDs
  // share a key. Deletes of a single message may add an age suffix.
  const char* key;
  // The filled-in value that separates buckets under one key: the channel, guild or interaction
  // ID, or webhook ID and token together. It is empty for routes without one, such as "/users/7".
  const char* major;
  bool global = true;
  // False for the four POSTs that create something: a message, a guild channel, an interaction
  // response and a followup. Bulk delete is also a POST but keeps true.
  bool idempotent = true;
};

const std::vector<ApplicationCommand> kCommands;

TEST(RouteTable, EachOperationSendsItsRow) {
  // An old message: its deletes are neither " (new)" nor in between.
  const MessageId old_message(175928847299117063);  // 2016
  // GetChannelMessages asks for 500 and expects limit=100, so the row also covers the clamping of
  // the limit. The DeleteMessage lambda captures old_message by reference and its coroutine
  // reaches it through the closure, so both must outlive the blocking call; as locals of this test
  // they do.
  const std::vector<Row> rows = {
      {"GetGatewayBot", [](Rest& r) -> Call { co_return St(co_await r.GetGatewayBot()); },
       "GET", "/gateway/bot", "GET /gateway/bot", ""},
      {"GetUser", [](Rest& r) -> Call { co_return St(co_await r.GetUser(UserId(7))); },
       "GET", "/users/7", "GET /users/{user_id}", ""},
      {"CreateMessage", [](Rest& r) -> Call { co_return St(co_await r.CreateMessage(ChannelId(10), kMessage)); },
       "POST", "/channels/10/messages", "POST /channels/{channel_id}/messages", "10", true, false},
      {"GetChannelMessages", [](Rest& r) -> Call { co_return St(co_await r.GetChannelMessages(ChannelId(10), 500, MessageId(99))); },
       "GET", "/channels/10/messages?limit=100&before=99", "GET /channels/{channel_id}/messages", "10"},
      // Message IDs stay out of the major parameter: one bucket per channel.
      {"EditMessage", [](Rest& r) -> Call { co_return St(co_await r.EditMessage(ChannelId(10), MessageId(20), kMessage)); },
       "PATCH", "/channels/10/messages/20", "PATCH /channels/{channel_id}/messages/{message_id}", "10"},
      {"DeleteMessage", [&](Rest& r) -> Call { co_return St(co_await r.DeleteMessage(ChannelId(10), old_message)); }, "DELETE",
       "/channels/10/messages/175928847299117063", "DELETE /channels/{channel_id}/messages/{message_id} (old)", "10"},
      {"BulkDeleteMessages", [](Rest& r) -> Call { co_return St(co_await r.BulkDeleteMessages(ChannelId(10), kBulk)); }, "POST",
       "/channels/10/messages/bulk-delete", "POST /channels/{channel_id}/messages/bulk-delete", "10"},
      {"SetChannelRateLimit", [](Rest& r) -> Call { co_return St(co_await r.SetChannelRateLimit(ChannelId(10), 5)); },
       "PATCH", "/channels/10", "PATCH /channels/{channel_id}", "10"},
      {"GetChannel", [](Rest& r) -> Call { co_return St(co_await r.GetChannel(ChannelId(10))); },
       "GET", "/channels/10", "GET /channels/{channel_id}", "10"},
      {"DeleteChannel", [](Rest& r) -> Call { co_return St(co_await r.DeleteChannel(ChannelId(10))); }, "DELETE", "/channels/10",
       "DELETE /channels/{channel_id}", "10"},
      {"GetGuild", [](Rest& r) -> Call { co_return St(co_await r.GetGuild(GuildId(1), true)); },
       "GET", "/guilds/1?with_counts=true", "GET /guilds/{guild_id}", "1"},
      {"GetGuildRoles", [](Rest& r) -> Call { co_return St(co_await r.GetGuildRoles(GuildId(1))); }, "GET", "/guilds/1/roles",
       "GET /guilds/{guild_id}/roles", "1"},
      {"GetGuildChannels", [](Rest& r) -> Call { co_return St(co_await r.GetGuildChannels(GuildId(1))); },
       "GET", "/guilds/1/channels", "GET /guilds/{guild_id}/channels", "1"},
      {"CreateGuildChannel", [](Rest& r) -> Call { co_return St(co_await r.CreateGuildChannel(GuildId(1), kChannel)); },
       "POST", "/guilds/1/channels", "POST /guilds/{guild_id}/channels", "1", true, false},
      {"GetGuildMember", [](Rest& r) -> Call { co_return St(co_await r.GetGuildMember(GuildId(1), UserId(7))); },
       "GET", "/guilds/1/members/7", "GET /guilds/{guild_id}/members/{user_id}", "1"},
      {"TimeoutGuildMember", [](Rest& r) -> Call { co_return St(co_await r.TimeoutGuildMember(GuildId(1), UserId(7), "")); },
       "PATCH", "/guilds/1/members/7", "PATCH /guilds/{guild_id}/members/{user_id}", "1"},
      {"RemoveGuildMember", [](Rest& r) -> Call { co_return St(co_await r.RemoveGuildMember(GuildId(1), UserId(7))); },
       "DELETE", "/guilds/1/members/7", "DELETE /guilds/{guild_id}/members/{user_id}", "1"},
      {"AddGuildMemberRole", [](Rest& r) -> Call { co_return St(co_await r.AddGuildMemberRole(GuildId(1), UserId(7), RoleId(3))); }, "PUT",
       "/guilds/1/members/7/roles/3", "PUT /guilds/{guild_id}/members/{user_id}/roles/{role_id}", "1"},
      {"RemoveGuildMemberRole", [](Rest& r) -> Call { co_return St(co_await r.RemoveGuildMemberRole(GuildId(1), UserId(7), RoleId(3))); },
       "DELETE", "/guilds/1/members/7/roles/3", "DELETE /guilds/{guild_id}/members/{user_id}/roles/{role_id}", "1"},
      {"CreateGuildBan", [](Rest& r) -> Call { co_return St(co_await r.CreateGuildBan(GuildId(1), UserId(7))); },
       "PUT", "/guilds/1/bans/7", "PUT /guilds/{guild_id}/bans/{user_id}", "1"},
      {"RemoveGuildBan", [](Rest& r) -> Call { co_return St(co_await r.RemoveGuildBan(GuildId(1), UserId(7))); },
       "DELETE", "/guilds/1/bans/7", "DELETE /guilds/{guild_id}/bans/{user_id}", "1"},
      // Interaction endpoints: outside the global limit; the token is never
      // shown, and for the webhook it is part of the major parameter.
      {"CreateInteractionResponse",
       [](Rest& r) -> Call { co_return St(co_await r.CreateInteractionResponse(InteractionId(5), "secret", kResponse)); }, "POST",
       "/interactions/5/secret/callback", "POST /interactions/{interaction_id}/{interaction_token}/callback", "5",
       false, false},
      {"EditOriginalInteractionResponse",
       [](Rest& r) -> Call { co_return St(co_await r.EditOriginalInteractionResponse(ApplicationId(6), "secret", kEdit)); }, "PATCH",
       "/webhooks/6/secret/messages/@original", "PATCH /webhooks/{webhook_id}/{webhook_token}/messages/@original",
       "6/secret", false, true},
      {"EditOriginalInteractionMessage",
       [](Rest& r) -> Call { co_return St(co_await r.EditOriginalInteractionMessage(ApplicationId(6), "secret", kMessage)); }, "PATCH",
       "/webhooks/6/secret/messages/@original", "PATCH /webhooks/{webhook_id}/{webhook_token}/messages/@original",
       "6/secret", false, true},
      {"DeleteOriginalInteractionResponse",
       [](Rest& r) -> Call { co_return St(co_await r.DeleteOriginalInteractionResponse(ApplicationId(6), "secret")); }, "DELETE",
       "/webhooks/6/secret/messages/@original", "DELETE /webhooks/{webhook_id}/{webhook_token}/messages/@original",
       "6/secret", false, true},
      {"CreateFollowupMessage", [](Rest& r) -> Call { co_return St(co_await r.CreateFollowupMessage(ApplicationId(6), "secret", kMessage)); }, "POST",
       "/webhooks/6/secret", "POST /webhooks/{webhook_id}/{webhook_token}", "6/secret", false, false},
      // Application commands: one bucket per guild.
      {"GetGuildApplicationCommands", [](Rest& r) -> Call { co_return St(co_await r.GetGuildApplicationCommands(ApplicationId(6), GuildId(1))); }, "GET",
       "/applications/6/guilds/1/commands", "GET /applications/{application_id}/guilds/{guild_id}/commands", "1"},
      {"BulkOverwriteGuildApplicationCommands",
       [](Rest& r) -> Call { co_return St(co_await r.BulkOverwriteGuildApplicationCommands(ApplicationId(6), GuildId(1), kCommands)); }, "PUT",
       "/applications/6/guilds/1/commands", "PUT /applications/{application_id}/guilds/{guild_id}/commands", "1"},
  };
  util::Runtime rt(1);
  for (const Row& row : rows) {
    // A new sender and Rest for each row, so the count checked below belongs to this operation
    // alone.
    auto sender = std::make_unique<RecordingSender>();
    // Taken before the move, since the unique_ptr is empty afterwards. The Rest then owns the
    // object until the end of this iteration.
    RecordingSender* seen = sender.get();
    Rest rest(RestOptions{}, std::move(sender));
    util::IgnoreError(util::RunBlocking(rt.executor(), row.call(rest)),
                      "the fake answers nothing; the request is what is checked");
    // Exactly one request also shows that the Unavailable answer is not retried at this level,
    // even for idempotent rows. ASSERT, not EXPECT, because the next line reads element 0.
    ASSERT_EQ(seen->requests.size(), 1u) << row.name;
    const RestRequest& q = seen->requests[0];
    EXPECT_EQ(q.method, row.method) << row.name;
    EXPECT_EQ(q.path + q.query, row.path) << row.name;
    EXPECT_EQ(q.route.key, row.key) << row.name;
    EXPECT_EQ(q.route.major, row.major) << row.name;
    EXPECT_EQ(q.route.global, row.global) << row.name;
    EXPECT_EQ(q.idempotent, row.idempotent) << row.name;
    // The token is a real part of path for the interaction rows, so shown must be a separate text
    // that leaves it out. Rows without a token pass trivially.
    EXPECT_EQ(q.shown.find("secret"), std::string::npos) << row.name;
  }
}

TEST(RouteTable, ChannelsAndGuildsKeepBucketsApartMessagesDoNot) {
  // The first two differ only in the message and the third only in the channel. The last two
  // differ only in the guild, with the same user and role.
  auto a = routes::Resolve(routes::kEditMessage, {"10", "20"});
  auto b = routes::Resolve(routes::kEditMessage, {"10", "21"});
  auto c = routes::Resolve(routes::kEditMessage, {"11", "20"});
  auto g = routes::Resolve(routes::kRemoveGuildMemberRole, {"1", "7", "3"});
  auto h = routes::Resolve(routes::kRemoveGuildMemberRole, {"2", "7", "3"});
  // Checked together first, because the lines below dereference all five results.
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && g.ok() && h.ok());
  EXPECT_EQ(a->limit.key, b->limit.key);
  EXPECT_EQ(a->limit.major, b->limit.major);
  // The key cannot tell channels apart, as it holds the template and not the values; the major
  // parameter has to.
  EXPECT_NE(a->limit.major, c->limit.major);
  EXPECT_EQ(g->limit.key, h->limit.key);
  EXPECT_NE(g->limit.major, h->limit.major);
}

TEST(Snowflake, TimeIsTheUpperBitsAfterDiscordsEpoch) {
  // Discord's documented example: 175928847299117063 is 2016-04-30 11:18:25.796 UTC.
  const auto t = SnowflakeTime(MessageId(175928847299117063));
  // Worked through: 175928847299117063 >> 22 is 41944705796 ms, and adding Discord's epoch of
  // 1420070400000 gives 1462015105796. The low 22 bits do not count towards the time.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), 1462015105796);
  // Text that is no snowflake has no time: it never becomes an ID.
  for (std::string_view bad : {"", "abc", "-1", "12x", "18446744073709551616"}) {
    // The last text is 2^64, one more than 64 bits can hold; it must be refused, not wrapped round
    // to 0.
    EXPECT_FALSE(MessageId::Parse(bad).has_value()) << bad;
  }
}

TEST(RouteTable, SingleDeletesAreKeyedByTheMessagesAge) {
  using namespace std::chrono;
  // Read once and used both to build the IDs and as Resolve's clock, so the ages do not depend on
  // how long the test runs.
  const system_clock::time_point now = system_clock::now();
  // The reverse of SnowflakeTime: milliseconds since Discord's epoch, moved above 22 zero bits.
  // One second after the epoch gives 1000 << 22 = 4194304000.
  auto id_at = [](system_clock::time_point t) {
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() - 1420070400000LL;
    return std::to_string(static_cast<uint64_t>(ms) << 22);
  };
  // One age well inside each class: a second, a day and fifteen days. The exact limits between the
  // classes are not pinned here.
  const struct {
    system_clock::time_point created;
    const char* suffix;
  } cases[] = {
      {now - seconds(1), " (new)"},
      {now - hours(24), ""},
      {now - hours(24 * 15), " (old)"},
  };
  for (const auto& c : cases) {
    auto del = routes::Resolve(routes::kDeleteMessage, {"10", id_at(c.created)}, now);
    ASSERT_TRUE(del.ok());
    // The age class goes into the key and leaves the major parameter alone, so one channel's
    // deletes fall into separate buckets by age.
    EXPECT_EQ(del->limit.key, std::string("DELETE /channels/{channel_id}/messages/{message_id}") + c.suffix);
    EXPECT_EQ(del->limit.major, "10");
    // Other routes on the same path are keyed by the template alone.
    auto edit = routes::Resolve(routes::kEditMessage, {"10", id_at(c.created)}, now);
    ASSERT_TRUE(edit.ok());
    EXPECT_EQ(edit->limit.key, "PATCH /channels/{channel_id}/messages/{message_id}");
  }
  // A message ID that is not a number gets no age class.
  auto odd = routes::Resolve(routes::kDeleteMessage, {"10", "x"}, now);
  // Resolve does not require a numeric value here. The route still resolves, with the same key as
  // the day-old message above.
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->limit.key, "DELETE /channels/{channel_id}/messages/{message_id}");
}

TEST(RouteTable, ValuesAreEncodedOrRefusedWithoutBeingQuoted) {
  // Slash, question mark and equals sign are percent-encoded while dots stay, so the whole value
  // remains one path segment and cannot start a query.
  auto enc = routes::Resolve(routes::kGetChannelMessages, {"../guilds/1/roles?x="});
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->path, "/channels/..%2Fguilds%2F1%2Froles%3Fx%3D/messages");
  // The major parameter carries the encoded form, the same text as in the path.
  EXPECT_EQ(enc->limit.major, "..%2Fguilds%2F1%2Froles%3Fx%3D");

  // Encoding cannot help with these. An empty value would leave "/interactions/5//callback", and a
  // lone "." or ".." is a segment that URL normalisation removes, so they are refused instead.
  for (const char* bad : {"", ".", ".."}) {
    auto r = routes::Resolve(routes::kCreateInteractionResponse, {"5", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().code(), util::Status::Code::kInvalidArgument);
    // rfind from position 0 can match only at the start, which makes this a prefix test: the
    // message opens with the parameter's name.
    EXPECT_EQ(r.status().message().rfind("interaction token", 0), 0u) << r.status().message();
  }
  // A refused ID (none) goes back to the caller as a value; nothing is sent.
  auto sender = std::make_unique<RecordingSender>();
  RecordingSender* seen = sender.get();
  Rest rest(RestOptions{}, std::move(sender));
  util::Runtime rt(1);
  // A default-constructed MessageId stands for no ID. The call ends with kInvalidArgument, as the
  // empty token did above, and names the message ID.
  util::Status st = util::RunBlocking(rt.executor(), rest.DeleteMessage(ChannelId(10), MessageId()));
  EXPECT_EQ(st.code(), util::Status::Code::kInvalidArgument);
  EXPECT_EQ(st.message().rfind("message id", 0), 0u) << st.message();
  EXPECT_TRUE(seen->requests.empty());
}

// A wrong count or an unknown placeholder is a mistake in the calling code, so it gets kInternal,
// while a bad value gets kInvalidArgument. The first call has one value for two placeholders, the
// second two values for one.
TEST(RouteTable, ArgumentsThatDoNotFitTheTemplateAreAnInternalError) {
  EXPECT_EQ(routes::Resolve(routes::kGetGuildMember, {"1"}).status().code(), util::Status::Code::kInternal);
  EXPECT_EQ(routes::Resolve(routes::kGetGuild, {"1", "2"}).status().code(), util::Status::Code::kInternal);
  // The count fits here, one value for one placeholder, so the error can only come from the name
  // {thing_id}.
  constexpr routes::Route unknown{"GET", "/things/{thing_id}", routes::Retry::kAlways};
  EXPECT_EQ(routes::Resolve(unknown, {"1"}).status().code(), util::Status::Code::kInternal);
}

TEST(RouteTable, AnswersOfTheSenderReachTheCaller) {
  auto sender = std::make_unique<RecordingSender>();
  // Set before the move below, as this test keeps no pointer to the sender. These three fields are
  // enough for GetGuild to parse a guild.
  sender->answer = std::string(R"({"id":"1","name":"Sunucu","owner_id":"2"})");
  Rest rest(RestOptions{}, std::move(sender));
  util::Runtime rt(1);
  const GuildId id(1);
  auto g = util::RunBlocking(rt.executor(), rest.GetGuild(id));
  // Guards the dereference below and prints the reason if the body did not parse.
  ASSERT_TRUE(g.ok()) << g.status().message();
  EXPECT_EQ(g->name, "Sunucu");

  auto failing = std::make_unique<RecordingSender>();
  // The opposite case: the sender itself reports an error, so there is no body to parse.
  failing->answer = util::Status::Remote("HTTP 404 Not Found", 404, 10004);
  Rest broken(RestOptions{}, std::move(failing));
  auto missing = util::RunBlocking(rt.executor(), broken.GetGuild(id));
  ASSERT_FALSE(missing.ok());
  // The HTTP status survives the way through GetGuild, so a caller can tell a missing guild from
  // other failures.
  EXPECT_EQ(missing.status().http_status(), 404);
}

}  // namespace
}  // namespace discord
