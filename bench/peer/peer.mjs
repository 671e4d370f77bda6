#!/usr/bin/env node
// The benchmark peer: a small discord.js 14 bot written the way a Node
// developer would write Muhafız's message moderation. For benchmarks only.
//
//   node bench/peer/peer.mjs [config.json]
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
//     i), each stored word tested as a substring in list order; a hit deletes
//     the message, posts the warning and deletes the warning 5 s later.
// It does not store ticket messages or count messages in the database
// (Muhafız does both on background tasks).
//
// On start it prints "peer hazır" on stdout once the gateway is ready.
import fs from 'node:fs';
import { Client, Events, Routes } from 'discord.js';
import mysql from 'mysql2/promise';

const configPath = process.argv[2] || 'config.json';
const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));

const INTENTS = 34435; // GUILDS, GUILD_MEMBERS, GUILD_VOICE_STATES, GUILD_MESSAGES, GUILD_MESSAGE_REACTIONS, MESSAGE_CONTENT
const TIMEOUT_MS = 30 * 60 * 1000;
const SPAM_COLOR = 0xff0000;
const exempt = new Set(config.exemptUserIds || []);

// ---- bad-word list, from the same table ---------------------------------

const db = mysql.createPool({ uri: config.databaseDSN, connectionLimit: 5 });
const [rows] = await db.query('SELECT word FROM badwords');
const badWords = rows.map((r) => String(r.word));

// The simple lower-case mapping: JavaScript's toLowerCase is the full one,
// which turns İ into "i̇" (two code points) and Σ at a word's end into ς.
function simpleLower(s) {
  if (/[\u0130\u03a3]/.test(s)) s = s.replace(/\u0130/g, 'i').replace(/\u03a3/g, '\u03c3');
  return s.toLowerCase();
}

function containsBadWord(content) {
  const lowered = simpleLower(content);
  for (const w of badWords) {
    if (lowered.includes(w)) return true;
  }
  return false;
}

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
    if (exempt.has(message.author.id)) return;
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
    }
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
  await client.destroy().catch(() => {});
  await db.end().catch(() => {});
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);

await client.login(config.token);
