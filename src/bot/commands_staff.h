// The staff-list and information commands: kufurekle, sovus, yetki,
// yetkisil, yetkilistesi, site, destek, duyuru, kanalbilgi, ençokmesaj,
// enaktif, komutistatistik, sunucubüyüme, sunucuyedekle.
//
// Each handler gets a StaffRequest: the command message, its arguments and
// who gave it (worked out by the dispatcher). A handler checks its own
// audience (anyone, staff, the owner), answers in Turkish in the command's
// channel and never throws. It runs on the task of the message's handler
// and may wait for Discord or the database; it holds no lock of the Bot
// across such a wait.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discord/client.h"
#include "discord/types.h"

namespace bot {

class Bot;

// Who may run a staff-list or information command.
enum class Audience { kAnyone, kStaff, kOwner };

struct StaffRequest {
  Bot& bot;
  discord::Client& s;
  const discord::Message& message;
  const std::vector<std::string>& args;
  std::string invokerID;
  std::string invokerName;
  bool owner = false;  // the configured owner
  bool staff = false;  // owner, listed in authorized_users or holding a staff role
  std::string_view usage = {};  // the command's usage line (set by staffcmd::run)
};

namespace staffcmd {

using Handler = void (*)(StaffRequest&);

struct Entry {
  std::string_view word;   // lower-case, as parseCommand yields it
  Audience audience;
  std::string_view usage;  // the usage line
  std::string_view summary;
  Handler handler;
};

// The 14 words, in the README's order.
const std::vector<Entry>& entries();
// nullptr for a word that is not one of them.
const Entry* find(std::string_view word);

// Runs `entry` for `request`: refuses (the existing refusal text) anyone
// outside its audience, else calls its handler.
void run(const Entry& entry, StaffRequest& request);

}  // namespace staffcmd

// ---- pure helpers (unit-tested) ----

// The text of a command message after the command word and after
// `skipArgs` further words, inner blanks and line breaks kept, trimmed at
// both ends. `args` are the words parseCommand gave for `content`.
std::string commandText(std::string_view content, const std::vector<std::string>& args, size_t skipArgs);

// Ranks of a leaderboard sorted best first: equal values share a rank, the
// next differing value takes its place number ("1, 2, 2, 4").
std::vector<int> competitionRanks(const std::vector<long long>& values);

// A count with Turkish thousands dots: 12345 -> "12.345".
std::string groupedCount(long long n);

// A change with its sign: "+12", "-3", "0".
std::string signedChange(long long n);

// The kind of a channel in Turkish ("Metin kanalı", "Ses kanalı", ...).
std::string channelTypeName(int type);

// The creation time of a snowflake, Unix seconds (0 when not a snowflake).
long long snowflakeUnixSeconds(std::string_view id);

}  // namespace bot
