#!/usr/bin/env node
// The benchmark peer: a small discord.js 14 bot written the way a Node
// developer would write Muhafız's message moderation. For benchmarks only.
//
//   node bench/peer/peer.mjs [config.json] [--matcher linear|regex|aho]
//
// It reads the same config.json as Muhafız (token, discordApiUrl,
// databaseDSN, generalLogChannelId, exemptUserIds, antiSpamEnabled,
// maxMentions, spamThreshold, spamTimeWindow, discordRateLimits), loads the
// bad-word list from the same `badwords` table, and for every guild message
// of a non-exempt human author does what Muhafız's pipeline does up to and
// including the bad-word filter, with the same Discord calls:
//   - spam: too many mentions (delete, 30-minute timeout, log embed), more
//     than 3 links (delete, log), the author's last message again when longer
//     than 10 bytes (delete, log), a burst of spamThreshold messages within
//     spamTimeWindow seconds (delete, timeout, log);
//   - bad words: content lower-cased with the simple mapping (İ and I become
//     i), then the matcher of --matcher (matchers.mjs; default linear: each
//     stored word tested as a substring in list order); a hit deletes the
//     message, posts the warning and deletes the warning 5 s later.
// A message that passes (or whose author is exempt) gets the same database
// work as in Muhafız: stored in `ticket_messages` when its channel is an open
// ticket's (the open tickets' channels are read once at start from `tickets`;
// the peer opens and closes no tickets), and counted for its author unless
// it starts with "!": the counts are merged per user and written every
// second, one statement per user. Neither write is awaited by the handler.
//
// On start it prints "peer hazır" on stdout once the gateway is ready.
import fs from 'node:fs';
import { Client, Events, Routes } from 'discord.js';
import mysql from 'mysql2/promise';

import { makeMatcher, simpleLower } from './matchers.mjs';
import { TABLES } from './tables.mjs';

const argv = process.argv.slice(2);
let configPath = 'config.json';
let matcherName = 'linear';
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--matcher') matcherName = argv[++i];
  else configPath = argv[i];
}
const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));

const INTENTS = 34435; // GUILDS, GUILD_MEMBERS, GUILD_VOICE_STATES, GUILD_MESSAGES, GUILD_MESSAGE_REACTIONS, MESSAGE_CONTENT
const TIMEOUT_MS = 30 * 60 * 1000;
const SPAM_COLOR = 0xff0000;
const COUNT_FLUSH_MS = 1000;
const exempt = new Set(config.exemptUserIds || []);

// ---- database: the bad-word list, tickets, counts ---------------------------

const db = mysql.createPool({ uri: config.databaseDSN, connectionLimit: 5, charset: 'utf8mb4' });

// The tables it writes, as Muhafız creates them.
for (const sql of TABLES) await db.query(sql);

const [rows] = await db.query('SELECT word FROM badwords');
const badWords = rows.map((r) => simpleLower(String(r.word)));
const matches = makeMatcher(matcherName, badWords);

function containsBadWord(content) {
  return matches(simpleLower(content));
}

// Channel ID -> ticket ID of the open tickets.
const openTickets = new Map();
{
  const [open] = await db.query("SELECT ticket_id, channel_id FROM tickets WHERE status = 'open'");
  for (const t of open) openTickets.set(String(t.channel_id), String(t.ticket_id));
}

function storeTicketMessage(message) {
  const ticketId = openTickets.get(message.channelId);
  if (ticketId === undefined) return;
  const a = message.author;
  db.execute(
    'INSERT IGNORE INTO ticket_messages (ticket_id, channel_id, message_id, user_id, username, avatar, '
      + 'discriminator, content, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
    [ticketId, message.channelId, message.id, a.id, a.username, a.avatar ?? '', a.discriminator || '0',
      message.content, message.createdAt],
  ).catch((e) => console.error(`ticket message not stored: ${e.code || e.message}`));
}

// User ID -> messages not yet written.
let pendingCounts = new Map();
let flushing = null;

function countMessage(userId) {
  pendingCounts.set(userId, (pendingCounts.get(userId) || 0) + 1);
}

// One statement per user with messages since the last flush; a flush still
// running lets the counts wait for the next one.
function flushCounts() {
  if (flushing || pendingCounts.size === 0) return flushing;
  const counts = pendingCounts;
  pendingCounts = new Map();
  flushing = Promise.all([...counts].map(([userId, n]) => db.execute(
    'INSERT INTO user_stats (user_id, message_count, last_active) VALUES (?, ?, CURRENT_TIMESTAMP) '
      + 'ON DUPLICATE KEY UPDATE message_count = message_count + ?, last_active = CURRENT_TIMESTAMP',
    [userId, n, n],
  ).catch((e) => console.error(`message count not stored: ${e.code || e.message}`))))
    .finally(() => { flushing = null; });
  return flushing;
}
const flushTimer = setInterval(flushCounts, COUNT_FLUSH_MS);

// ---- client ---------------------------------------------------------------

const apiUrl = (config.discordApiUrl || 'https://discord.com/api/v9').replace(/\/+$/, '');
const apiVersion = (/\/v(\d+)$/.exec(apiUrl) || [null, '9'])[1];
const client = new Client({
  intents: INTENTS,
  // Like Muhafız: a message pings only whom it names.
  allowedMentions: { parse: [] },
  rest: {
    api: apiUrl.replace(/\/v\d+$/, ''),
    version: apiVersion,
    // discord.js keeps Discord's 50 requests per second by itself; lifted
    // like Muhafız's limiter when the config asks for it.
    ...(config.discordRateLimits === false ? { globalRequestsPerSecond: Number.POSITIVE_INFINITY } : {}),
  },
  ws: { version: Number(apiVersion), large_threshold: 250 },
});

const logChannelId = config.generalLogChannelId;
const logUnset = !logChannelId || logChannelId === 'GENEL_LOG_KANAL_ID';

function logAction(title, description) {
  if (logUnset) return Promise.resolve();
  const embed = { type: 'rich', title, description, color: SPAM_COLOR, timestamp: new Date().toISOString() };
  return client.rest.post(Routes.channelMessages(logChannelId), { body: { embeds: [embed] } }).catch(() => {});
}

function timeOut(message) {
  const until = new Date(Date.now() + TIMEOUT_MS).toISOString();
  return client.rest
    .patch(Routes.guildMember(message.guildId, message.author.id), { body: { communication_disabled_until: until } })
    .catch(() => {});
}

const messageHistory = new Map(); // author ID -> last content that was not spam
const spamTracker = new Map();    // author ID -> arrival times (ms, monotonic)

async function checkSpam(message) {
  const now = performance.now();
  const mention = `<@${message.author.id}>`;
  const content = message.content;
  if (message.mentions.users.size > (config.maxMentions ?? 0)) {
    await message.delete().catch(() => {});
    await timeOut(message);
    await logAction('Spam Tespit Edildi', `${mention} kullanıcısı çok fazla mention yaptığı için timeout uygulandı.`);
    return true;
  }
  const links = content.match(/(https?:\/\/|www\.)/g);
  if (links && links.length > 3) {
    await message.delete().catch(() => {});
    await logAction('Link Spam', `${mention} kullanıcısı çok fazla link paylaştı.`);
    return true;
  }
  const last = messageHistory.get(message.author.id);
  if (last !== undefined && last === content && Buffer.byteLength(content, 'utf8') > 10) {
    await message.delete().catch(() => {});
    await logAction('Spam Tespit Edildi', `${mention} kullanıcısı aynı mesajı tekrar gönderdi.`);
    return true;
  }
  messageHistory.set(message.author.id, content);
  const times = spamTracker.get(message.author.id);
  if (!times) {
    spamTracker.set(message.author.id, [now]);
    return false;
  }
  const cutoff = now - (config.spamTimeWindow ?? 0) * 1000;
  const kept = times.filter((t) => t > cutoff);
  kept.push(now);
  spamTracker.set(message.author.id, kept);
  if (kept.length >= (config.spamThreshold ?? 0)) {
    await message.delete().catch(() => {});
    await timeOut(message);
    await logAction('Spam Tespit Edildi', `${mention} kullanıcısı çok hızlı mesaj gönderdiği için timeout uygulandı.`);
    return true;
  }
  return false;
}

client.on(Events.MessageCreate, async (message) => {
  try {
    if (message.author.bot || !message.guildId) return;
    const isExempt = exempt.has(message.author.id);
    if (!isExempt) {
      if (config.antiSpamEnabled && (await checkSpam(message))) return;
      if (containsBadWord(message.content)) {
        await message.delete().catch(() => {});
        const warning = await message.channel
          .send({
            content: `<@${message.author.id}>, mesajınız küfür içerdiği için silindi!`,
            allowedMentions: { parse: [], users: [message.author.id] },
          })
          .catch(() => null);
        if (warning) setTimeout(() => warning.delete().catch(() => {}), 5000);
        return;
      }
    }
    storeTicketMessage(message);
    if (!message.content.startsWith('!')) countMessage(message.author.id);
  } catch {
    // A handler never stops the bot.
  }
});

// Like Muhafız's client: ask for the whole member list when GUILD_CREATE
// brought only part of it.
client.once(Events.ClientReady, async (c) => {
  process.stdout.write('peer hazır\n');
  for (const guild of c.guilds.cache.values()) {
    if (guild.memberCount > guild.members.cache.size) {
      guild.members.fetch({ time: 600_000 }).catch(() => {});
    }
  }
});

const stop = async () => {
  clearInterval(flushTimer);
  await client.destroy().catch(() => {});
  await flushing;
  await flushCounts();
  await db.end().catch(() => {});
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);

await client.login(config.token);
