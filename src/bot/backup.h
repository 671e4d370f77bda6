// The server backup of `!sunucuyedekle`: the guild's structure (roles,
// categories, channels with their permission overwrites) and the bot's
// settings that are not secrets, as one JSON document. The layout is
// documented in the README ("Server backup"); operators keep these files,
// so a change of layout raises "version".
//
// Pure: builds text from values, no I/O; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bot/config.h"
#include "discord/types.h"

namespace bot {

inline constexpr int kBackupVersion = 1;

// The backup as pretty-printed JSON (UTF-8). Roles are listed from the top
// of the hierarchy down, categories and channels by position (ties by ID);
// channel types 4 (categories) go to "categories", every other type to
// "channels". The settings are an explicit list of the configuration's
// keys: the token, the database address (it may hold a password) and any
// key not on that list never appear.
std::string buildBackupJson(const discord::Guild& guild, const std::vector<discord::Role>& roles,
                            const std::vector<discord::Channel>& channels, const Config& config,
                            std::chrono::system_clock::time_point createdAt);

// The file name of a backup taken at `t` (host's local time):
// "sunucu-yedek-YYYYMMDD-HHMMSS.json".
std::string backupFileName(std::chrono::system_clock::time_point t);

}  // namespace bot
