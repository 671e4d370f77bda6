// The staff-list and information commands: kufurekle, sovus, yetki,
// yetkisil, yetkilistesi, site, destek, duyuru, kanalbilgi, ençokmesaj,
// enaktif, komutistatistik, sunucubüyüme, sunucuyedekle.
//
// Built on the command framework (commands.h): each answers in Turkish in
// the command's channel and never throws. It runs on the task of the
// message's handler and may wait for Discord or the database; it holds no
// lock of the Bot across such a wait.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/async.h"

namespace bot {

struct CommandContext;

// The handlers, registered in the command table (command_table.cc) with
// the permission perm::kAll (staff and owner words) or 0 (anyone). Each
// checks its own audience once more: the staff words refuse members who
// are not staff even when they hold Administrator, and the owner's words
// refuse everyone but the owner.
namespace staffcmd {
util::Task<void> kufurekle(CommandContext& c);        // staff
util::Task<void> sovus(CommandContext& c);            // staff
util::Task<void> yetki(CommandContext& c);            // owner
util::Task<void> yetkisil(CommandContext& c);         // owner
util::Task<void> yetkilistesi(CommandContext& c);     // staff
util::Task<void> site(CommandContext& c);             // anyone
util::Task<void> destek(CommandContext& c);           // anyone
util::Task<void> duyuru(CommandContext& c);           // staff
util::Task<void> kanalbilgi(CommandContext& c);       // anyone
util::Task<void> encokmesaj(CommandContext& c);       // anyone
util::Task<void> enaktif(CommandContext& c);          // anyone
util::Task<void> komutistatistik(CommandContext& c);  // staff
util::Task<void> sunucubuyume(CommandContext& c);     // anyone
util::Task<void> sunucuyedekle(CommandContext& c);    // owner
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

}  // namespace bot
