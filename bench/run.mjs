#!/usr/bin/env node
// Side-by-side benchmarks: Muhafız against a discord.js 14 bot doing the
// same moderation and the same database work per message (bench/peer), in
// up to three configurations of its bad-word matcher, all against the same
// fake Discord, one after the other. Run through bench/run, which builds and
// installs what is needed first.
//
//   node bench/run.mjs --bin build-bench/muhafiz
//        [--only throughput,throughput50,latency,memory,startup,raid,joins,tickets]
//        [--peers linear,regex,aho] [--quick] [--json FILE] [--peer-only | --ours-only]
//
// The fake runs in a process of its own pinned to core 1 (taskset); the bot
// under test, MariaDB and this driver share core 0. The peer's
// configurations (--peers, default all three; bench/peer/matchers.mjs):
// linear (an `includes` loop over the list), regex (one RegExp of all the
// words) and aho (an Aho-Corasick package from npm). Before anything runs,
// each is checked against the corpus's hits on a sample of both lists; a
// difference stops the run. Workloads:
//   throughput    MESSAGE_CREATE frames (95 % ~1 KB Turkish text, 5 % ~4.6 KB
//                 with embeds, attachments, mentions), the 10,000-word list,
//                 1 % hits, 1 % in the channels of 10 open tickets (stored
//                 in the database before the bot starts), REST limiter
//                 lifted: events/s and CPU µs per
//                 message; 100,000 for Muhafız, 20,000 for each peer
//                 configuration (its rates are the same, in a fifth of the time)
//   throughput50  the same on the 50-word list (its first 50 words), 100,000
//                 for Muhafız, 50,000 for each peer configuration; then
//                 100,000 ordinary messages (1 KB, no hit but the last) from
//                 1,000 members to Muhafız alone: its CPU per ordinary message
//   latency       50 messages/s for 60 s, 2 % hits: frame written -> DELETE
//                 arrived, both times taken by the fake; and for Muhafız its
//                 own histogram muhafiz_moderation_reaction_seconds, scraped
//                 from /metrics afterwards (p50/p99 as bucket upper edges)
//   memory        100,000 members in GUILD_MEMBERS_CHUNKs, then 10,000 messages at
//                 250/s: peak RSS, bytes per cached member, idle RSS after READY;
//                 then 10,000 more as a flood: the peak with a backlog
//   startup       process start -> first handled event (its DELETE), median of 5
//                 after one uncounted warm-up start
//   raid          500 bad-word hits in 1 s in one channel; Create Message limited
//                 to 5 per 5 s, 50 requests/s globally; 429s once the bucket is
//                 known, drain time of the warnings against the bucket's limit
//   joins         10,000 members join at once (a raid) while the log channel
//                 answers each post 2 s late; until 50 raid embeds are out
//                 (Muhafız only: the peer does not handle joins)
//   tickets       1,000 open tickets closed at once by their members, every
//                 closing waiting its 5 s; until every ticket channel is
//                 deleted (Muhafız only)
// memory, startup and raid run the peer's linear configuration only: the
// matcher does not matter there, and the plain list is its cheapest to load.
// Each workload also reports the most threads the bot process had at any
// moment (sampled every 25 ms from its start to the end of the workload).
// --quick is a smoke test of the set-up, not a measurement: a tenth of the
// messages or fewer, a 5 s latency run, smaller raids (about 4 minutes).
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeMessages, makeWords } from './lib/corpus.mjs';
import { MATCHERS, makeMatcher, simpleLower } from './peer/matchers.mjs';
import { TABLES } from './peer/tables.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const requirePeer = createRequire(path.join(here, 'peer', 'package.json'));
const mysql = requirePeer('mysql2/promise');

// ---- arguments ------------------------------------------------------------

const args = { only: null, quick: false, json: null, bin: null, ours: true, peer: true, peers: [...MATCHERS], startupRuns: 5 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--only') args.only = new Set(process.argv[++i].split(','));
  else if (a === '--quick') args.quick = true;
  else if (a === '--json') args.json = process.argv[++i];
  else if (a === '--bin') args.bin = path.resolve(process.argv[++i]);
  else if (a === '--ours-only') args.peer = false;
  else if (a === '--peer-only') args.ours = false;
  else if (a === '--peers') args.peers = process.argv[++i].split(',');
  else if (a === '--perf') args.perf = path.resolve(process.argv[++i]);
  else if (a === '--smaps') args.smaps = path.resolve(process.argv[++i]);
  else if (a === '--memory-rate') args.memoryRate = Number(process.argv[++i]);
  else if (a === '--malloc-stats') args.mallocStats = path.resolve(process.argv[++i]);
  else if (a === '--bot-prefix') args.botPrefix = process.argv[++i].split(' ');
  else if (a === '--bot-env') (args.botEnv ||= {})[process.argv[++i].split('=')[0]] = process.argv[i].split('=').slice(1).join('=');
  else throw new Error(`unknown argument ${a}`);
}
if (!args.bin) throw new Error('--bin PATH of the built bot is required');
for (const m of args.peers) if (!MATCHERS.includes(m)) throw new Error(`--peers: unknown configuration ${m} (${MATCHERS.join(', ')})`);
const Q = args.quick ? 10 : 1;
// Messages per flood: Muhafız's, and the peer's (slower) configurations'.
const SIZES = args.quick
  ? { ours: 10_000, peer10k: 1_000, peer50: 3_000, ordinary: 10_000, latencySeconds: 5, raid: 10, embeds: 10 }
  : { ours: 100_000, peer10k: 20_000, peer50: 50_000, ordinary: 100_000, latencySeconds: 60, raid: 500, embeds: 50 };
const BOT_CORE = '0';
const MEMORY_RATE = 250; // messages per second in the memory workload
const FAKE_CORE = os.cpus().length > 1 ? '1' : '0';
const PEER = path.join(here, 'peer', 'peer.mjs');
const READY_LINE = "✅ Bot hazır! Çıkmak için CTRL+C'ye basın.";
const PEER_READY = 'peer hazır';
// The bots: 'ours', and 'peer-<matcher>' for each configuration of the peer.
const LABELS = { linear: 'linear', regex: 'RegExp', aho: 'Aho-Corasick' };
const peerKind = (m) => `peer-${m}`;
const matcherOf = (kind) => kind.slice('peer-'.length);
const nameOf = (kind) => (kind === 'ours' ? 'Muhafız' : `discord.js ${LABELS[matcherOf(kind)]}`);
// The bot's threads are fixed whatever the load: the main thread and its
// signal watcher, the runtime's 2, the gateway's, Asio's name resolver's 2
// (one for each event loop that resolves a host: the gateway's and the
// runtime's), 4 database threads for handlers, 4 database writers and the
// connection pool's cleaner: 16 (the metrics server, off here, adds one).
const THREAD_BOUND = 16;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();
const log = (s) => process.stderr.write(`[bench] ${s}\n`);

// ---- /proc ------------------------------------------------------------------

const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function cpuSeconds(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / CLK_TCK;
  } catch {
    return NaN;
  }
}

function status(pid) {
  const out = {};
  try {
    for (const line of fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
      const m = /^(VmRSS|VmHWM|Threads):\s+(\d+)/.exec(line);
      if (m) out[m[1]] = Number(m[2]);
    }
  } catch { /* gone */ }
  return { rss: (out.VmRSS || 0) * 1024, hwm: (out.VmHWM || 0) * 1024, threads: out.Threads || 0 };
}

// Waits until the process used less than `share` of a core over `windowMs`.
async function waitIdle(pid, { windowMs = 1000, share = 0.03, timeoutMs = 120_000 } = {}) {
  const end = Date.now() + timeoutMs;
  let prev = cpuSeconds(pid);
  while (Date.now() < end) {
    await sleep(windowMs);
    const cur = cpuSeconds(pid);
    if (!(cur - prev > share * windowMs / 1000)) return true;
    prev = cur;
  }
  return false;
}

// Samples the thread count and RSS of `pid` every 100 ms until stopped.
function sampler(pid) {
  let maxThreads = 0;
  let maxRss = 0;
  const t = setInterval(() => {
    const s = status(pid);
    maxThreads = Math.max(maxThreads, s.threads);
    maxRss = Math.max(maxRss, s.rss);
  }, 100);
  return { stop: () => (clearInterval(t), { maxThreads, maxRss }) };
}

// The most threads any bot of the running workload had, sampled every 25 ms
// from its start to its exit (startBot); reset by session().
let workloadPeakThreads = 0;
function watchThreads(pid) {
  const t = setInterval(() => {
    workloadPeakThreads = Math.max(workloadPeakThreads, status(pid).threads);
  }, 25);
  return () => clearInterval(t);
}

// ---- MariaDB ----------------------------------------------------------------

const DB_DIR = path.join(root, '.mariadb', 'bench');
let adminDsn = null;
let mysqldPid = null;

function startMariaDB() {
  const out = execFileSync('taskset', ['-c', BOT_CORE, path.join(root, 'scripts', 'mariadb'), 'start', DB_DIR], { cwd: root }).toString();
  const port = /MUHAFIZ_MARIADB_PORT=(\d+)/.exec(out)[1];
  adminDsn = `mysql://root@127.0.0.1:${port}/`;
  mysqldPid = Number(fs.readFileSync(path.join(DB_DIR, 'mysqld.pid'), 'utf8').trim());
}

function stopMariaDB() {
  try {
    execFileSync(path.join(root, 'scripts', 'mariadb'), ['stop', DB_DIR], { cwd: root, stdio: 'ignore' });
  } catch { /* already gone */ }
}

const BADWORDS_TABLE = `CREATE TABLE IF NOT EXISTS badwords (
  id INT AUTO_INCREMENT PRIMARY KEY,
  word VARCHAR(255) NOT NULL UNIQUE,
  added_by VARCHAR(255) NOT NULL,
  added_at DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci`;

// A fresh database holding the bad-word list; returns {dsn, words (as the
// database returns them), drop()}.
async function createDatabase(name, badWords) {
  const u = new URL(adminDsn);
  const conn = await mysql.createConnection({ host: u.hostname, port: Number(u.port), user: 'root', charset: 'utf8mb4' });
  try {
    await conn.query(`DROP DATABASE IF EXISTS \`${name}\``);
    await conn.query(`CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`);
    await conn.query(`USE \`${name}\``);
    await conn.query(BADWORDS_TABLE);
    for (let i = 0; i < badWords.length; i += 1000) {
      const rows = badWords.slice(i, i + 1000).map((w) => [w, 'bench']);
      await conn.query('INSERT IGNORE INTO badwords (word, added_by) VALUES ?', [rows]);
    }
    const [rows] = await conn.query('SELECT word FROM badwords');
    const words = rows.map((r) => r.word);
    return {
      dsn: `${adminDsn}${name}`,
      words,
      drop: async () => {
        const c = await mysql.createConnection({ host: u.hostname, port: Number(u.port), user: 'root' });
        await c.query(`DROP DATABASE IF EXISTS \`${name}\``).catch(() => {});
        await c.end();
      },
    };
  } finally {
    await conn.end();
  }
}

// ---- the fake ---------------------------------------------------------------

function startFakeHost() {
  const child = spawn('taskset', ['-c', FAKE_CORE, process.execPath, path.join(here, 'lib', 'fake_host.mjs')], {
    stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
  });
  let next = 1;
  const pending = new Map();
  child.on('message', (m) => {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.result);
    else p.reject(new Error(`fake: ${m.error}`));
  });
  child.on('exit', () => {
    for (const p of pending.values()) p.reject(new Error('fake host exited'));
    pending.clear();
  });
  const call = (cmd, opts = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    child.send({ id, cmd, ...opts });
  });
  return { call, child, close: async () => { await call('close').catch(() => {}); } };
}

// ---- the bots -----------------------------------------------------------------

function botConfig(info, dsn, { rateLimits }) {
  const ids = info.ids;
  return {
    token: info.token,
    ownerId: ids.owner,
    generalLogChannelId: ids.log,
    autoRoleId: ids.autoRole,
    welcomeChannelId: ids.welcome,
    goodbyeChannelId: ids.goodbye,
    antiSpamEnabled: true,
    antiRaidEnabled: false,
    maxMentions: 5,
    spamThreshold: 5,
    spamTimeWindow: 5,
    raidMemberThreshold: 10,
    raidTimeWindow: 10,
    ticketCategoryId: ids.ticketCategory,
    ticketLogChannelId: ids.transcripts,
    databaseDSN: dsn,
    siteAddress: 'muhafiz.example.org',
    discordApiUrl: info.apiUrl,
    discordCdnUrl: info.cdnUrl,
    exemptUserIds: [ids.exempt],
    authorizedRoleIds: [ids.staffRole1, ids.staffRole2],
    discordRateLimits: rateLimits,
  };
}

// Starts a bot in a fresh directory with `config`; resolves {pid, spawnedAt,
// ready (promise), stop(), lines}.
function startBot(kind, config) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `muhafiz-bench-${kind}-`));
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const cmd = [...(args.botPrefix || []),
    ...(kind === 'ours' ? [args.bin] : [process.execPath, PEER, 'config.json', '--matcher', matcherOf(kind)])];
  const spawnedAt = now();
  // --bot-env K=V (development aid) adds to the environment of both bots.
  const env = args.botEnv ? { ...process.env, ...args.botEnv } : process.env;
  const child = spawn('taskset', ['-c', BOT_CORE, ...cmd], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let onLine = () => {};
  const readyText = kind === 'ours' ? READY_LINE : PEER_READY;
  const ready = new Promise((resolve, reject) => {
    onLine = (line) => { if (line.includes(readyText)) resolve(now()); };
    child.on('exit', (code, signal) => reject(new Error(`${kind} exited (${code ?? signal}) before ready:\n${lines.slice(-20).join('\n')}`)));
  });
  ready.catch(() => {});
  for (const stream of [child.stdout, child.stderr]) {
    let buf = '';
    stream.on('data', (chunk) => {
      buf += chunk.toString();
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        if (lines.length < 2000) lines.push(line);
        onLine(line);
      }
    });
  }
  const unwatch = watchThreads(child.pid);
  const exited = new Promise((r) => child.on('exit', (...a) => (unwatch(), r(...a))));
  return {
    pid: child.pid, spawnedAt, ready, lines, exited,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGINT');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One bot against one fresh fake and database: `body(ctx)` does the work.
async function session(kind, workload, words, { fakeOptions = {}, rateLimits = false, config: overrides = {}, manualBot = false, before, body }) {
  const db = await createDatabase(`muhafiz_bench_${workload}_${kind.replace('-', '_')}`, words.badWords);
  const wordsFile = path.join(os.tmpdir(), `muhafiz-bench-words-${process.pid}.json`);
  fs.writeFileSync(wordsFile, JSON.stringify({ vocabulary: words.vocabulary, badWords: db.words }));
  const fake = startFakeHost();
  let bot = null;
  workloadPeakThreads = 0;
  try {
    const info = await fake.call('start', { options: fakeOptions, wordsFile });
    const config = { ...botConfig(info, db.dsn, { rateLimits }), ...overrides };
    const ctx = { kind, fake, info, config, db, startBot: () => (bot = startBot(kind, config)) };
    if (before) await before(ctx);
    if (!bot && !manualBot) ctx.startBot();
    ctx.bot = bot;
    const result = await body(ctx);
    return { ...result, peakThreads: workloadPeakThreads };
  } finally {
    if (bot) await bot.stop();
    await fake.close();
    await db.drop();
  }
}

// The bot's own reaction-time histogram (muhafiz_moderation_reaction_seconds)
// from its /metrics page, whose address it logs at start. Percentiles are
// upper bounds: the upper edge of the bucket the percentile falls in, edges
// as the page gives them; null past the last finite edge.
// A deletion is recorded once its answer is back, just after the fake saw
// the request: it waits (up to 5 s) for `expected` samples.
async function scrapeReaction(lines, expected) {
  const at = lines.map((l) => /Metrikler http:\/\/(\S+)\/metrics adresinde/.exec(l)).find(Boolean);
  if (!at) throw new Error('the bot logged no metrics address');
  let h = null;
  for (const end = Date.now() + 5000; ; await sleep(100)) {
    h = await scrapeHistogram(at[1]);
    if (h.n >= expected || Date.now() > end) return h;
  }
}

async function scrapeHistogram(address) {
  const res = await fetch(`http://${address}/metrics`);
  if (!res.ok) throw new Error(`/metrics answered ${res.status}`);
  const buckets = [];
  for (const line of (await res.text()).split('\n')) {
    const m = /^muhafiz_moderation_reaction_seconds_bucket\{le="([^"]+)"\} (\d+)/.exec(line);
    if (m) buckets.push({ le: m[1] === '+Inf' ? Infinity : Number(m[1]), count: Number(m[2]) });
  }
  if (buckets.length === 0) throw new Error('/metrics has no muhafiz_moderation_reaction_seconds');
  buckets.sort((a, b) => a.le - b.le);
  const n = buckets[buckets.length - 1].count;
  const upper = (p) => {
    const rank = Math.max(1, Math.ceil(p * n));
    const b = buckets.find((x) => x.count >= rank);
    return b && Number.isFinite(b.le) ? b.le * 1000 : null;
  };
  return { n, p50: n ? upper(0.5) : null, p99: n ? upper(0.99) : null, edgesMs: buckets.filter((b) => Number.isFinite(b.le)).map((b) => b.le * 1000) };
}

// Every configuration of the peer against the corpus's own hits (the
// messages given a bad word, as Muhafız finds them: the fake checks that in
// every run), on a sample of each list. Throws on any difference.
function checkMatchers(lists, peers) {
  const stub = { messagePayload: ({ id, content }) => ({ id: id ?? '0', content }) };
  for (const [name, list] of Object.entries(lists)) {
    const sample = makeMessages(stub, {
      seed: 99, count: args.quick ? 200 : 500, vocabulary: list.vocabulary, badWords: list.badWords,
      authorIds: ['1300000000000000001', '1300000000000000002', '1300000000000000003'], channelId: '1', hitRate: 0.2,
    });
    const contents = sample.texts.map((t) => JSON.parse(t).content);
    for (const m of peers) {
      const test = makeMatcher(m, list.badWords.map(simpleLower));
      const wrong = contents.filter((c, i) => test(simpleLower(c)) !== Boolean(sample.hit[i])).length;
      if (wrong) throw new Error(`peer matcher ${m} differs from the corpus's hits on ${wrong} of ${contents.length} messages (${name})`);
    }
    log(`matchers ${peers.join(', ')} agree with the corpus on ${contents.length} messages (${name}, ${sample.hits} hits)`);
  }
}

// --smaps PREFIX (development aid): the bot's memory map at a step, in
// PREFIX.KIND.STEP.
function keepSmaps(kind, pid, step) {
  if (args.smaps) fs.writeFileSync(`${args.smaps}.${kind}.${step}`, fs.readFileSync(`/proc/${pid}/smaps`));
}

async function readyAndIdle(ctx) {
  await ctx.bot.ready;
  await ctx.fake.call('waitReady', { timeoutMs: 60_000 });
  await waitIdle(ctx.bot.pid, { windowMs: 500 });
}

// ---- workloads ----------------------------------------------------------------

// Sends `count` messages as fast as the bot takes them and measures it, from
// the first frame to the last hit's DELETE (and on until the bot is idle).
// Each author writes two messages unless `authorCount` says otherwise;
// `ticketRate` of them in the open tickets' channels (openTickets).
async function measureFlood(ctx, { seed, count, hitRate = 0.01, richRate = 0.05, authorCount = count / 2, ticketRate = 0 }) {
  const batch = await ctx.fake.call('messages', { seed, count, authors: 'fresh', authorCount, hitRate, richRate,
    ticketChannelIds: ticketRate ? ctx.ticketChannelIds : [], ticketRate });
  await waitIdle(ctx.bot.pid, { windowMs: 500 });
  const counted0 = await countedMessages(ctx);
  const stored0 = await storedTicketMessages(ctx);
  const pid = ctx.bot.pid;
  const s = sampler(pid);
  const cpu0 = cpuSeconds(pid);
  const db0 = cpuSeconds(mysqldPid);
  // --perf FILE: a CPU profile of the bot during the flood (development aid).
  const perf = args.perf ? spawn('perf', ['record', '-F', '499', '-g', '-o', `${args.perf}.${ctx.kind}.${seed}`, '-p', String(pid)], { stdio: 'ignore' }) : null;
  const r = await ctx.fake.call('flood', {});
  if (perf) {
    perf.kill('SIGINT');
    await new Promise((res) => perf.on('exit', res));
  }
  const cpu1 = cpuSeconds(pid);
  const db1 = cpuSeconds(mysqldPid);
  await waitIdle(pid, { windowMs: 1000, timeoutMs: 300_000 });
  const cpu2 = cpuSeconds(pid);
  const db2 = cpuSeconds(mysqldPid);
  const sampled = s.stop();
  // Every message that is not a hit is counted for its author (none starts
  // with "!"), once the counts are written (within a second).
  let counted = (await countedMessages(ctx)) - counted0;
  for (const end = Date.now() + 10_000; counted < r.sent - r.hits && Date.now() < end; await sleep(250)) {
    counted = (await countedMessages(ctx)) - counted0;
  }
  // And every one in a ticket channel that is not a hit is stored.
  let stored = (await storedTicketMessages(ctx)) - stored0;
  for (const end = Date.now() + 10_000; stored < batch.inTickets && Date.now() < end; await sleep(250)) {
    stored = (await storedTicketMessages(ctx)) - stored0;
  }
  const seconds = (r.end - r.t0) / 1000;
  const us = 1e6 / r.sent;
  return {
    messages: r.sent, bytes: batch.bytes, hits: r.hits, counted, toCount: r.sent - r.hits, stored, toStore: batch.inTickets, hitsDeleted: r.hitsDeleted, wrongDeletes: r.wrongDeletes, complete: r.complete,
    seconds, eventsPerSecond: r.sent / seconds,
    cpuUsPerMessage: (cpu1 - cpu0) * us,
    cpuSettledUsPerMessage: (cpu2 - cpu0) * us,
    mysqldCpuUsPerMessage: (db1 - db0) * us,
    mysqldCpuSettledUsPerMessage: (db2 - db0) * us,
    maxThreads: sampled.maxThreads, maxRss: sampled.maxRss, violations: r.violations,
  };
}

async function queryNumber(ctx, sql) {
  const conn = await mysql.createConnection({ uri: ctx.db.dsn, charset: 'utf8mb4' });
  try {
    const [rows] = await conn.query(sql);
    return Number(rows[0].n);
  } finally {
    await conn.end();
  }
}

// The messages counted in user_stats so far, and those stored from tickets.
const countedMessages = (ctx) => queryNumber(ctx, 'SELECT COALESCE(SUM(message_count), 0) AS n FROM user_stats');
const storedTicketMessages = (ctx) => queryNumber(ctx, 'SELECT COUNT(*) AS n FROM ticket_messages');

// `count` open tickets, stored before the bot starts (so that a bot that
// reads the open tickets at start knows them): their channels in the
// fake's ticket category, their rows in `tickets` (the table made here as
// the bots make it). Their channels go to ctx.ticketChannelIds.
const TICKET_SHARE = 0.01;
async function openTickets(ctx, count) {
  const { pairs } = await ctx.fake.call('ticketChannels', { count, seed: 41 });
  const conn = await mysql.createConnection({ uri: ctx.db.dsn, charset: 'utf8mb4' });
  try {
    await conn.query(TABLES.find((t) => t.includes('EXISTS tickets ')));
    const rows = pairs.map(([user, channel], i) => [`TICKET-${user.slice(0, 8)}-${1767225600 + i}`, user, channel, 'sales']);
    await conn.query('INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type) VALUES ?', [rows]);
  } finally {
    await conn.end();
  }
  ctx.ticketChannelIds = pairs.map(([, c]) => c);
}

const workloads = {
  async throughput(kind, words) {
    return session(kind, 'throughput', words.list10k, {
      rateLimits: false,
      before: (ctx) => openTickets(ctx, 10),
      body: async (ctx) => {
        await readyAndIdle(ctx);
        return measureFlood(ctx, { seed: 1, count: kind === 'ours' ? SIZES.ours : SIZES.peer10k, ticketRate: TICKET_SHARE });
      },
    });
  },

  async throughput50(kind, words) {
    return session(kind, 'throughput50', words.list50, {
      rateLimits: false,
      // The burst test's threshold out of reach, so that the ordinary
      // messages below can come from 1,000 members chatting (at flood rates
      // they would all be bursts). It changes nothing for the first flood,
      // whose authors write two messages each.
      config: { spamThreshold: 1_000_000 },
      before: (ctx) => openTickets(ctx, 10),
      body: async (ctx) => {
        await readyAndIdle(ctx);
        const r = await measureFlood(ctx, { seed: 1, count: kind === 'ours' ? SIZES.ours : SIZES.peer50, ticketRate: TICKET_SHARE });
        // Ordinary messages alone: plain 1 KB texts, no hit but the last
        // (it marks the end), from 1,000 new authors, so that their counts
        // merge as on a server where the same members chat.
        if (kind === 'ours') {
          r.ordinary = await measureFlood(ctx, { seed: 5, count: SIZES.ordinary, hitRate: 0, richRate: 0, authorCount: 1000 });
        }
        return r;
      },
    });
  },

  async latency(kind, words) {
    const rate = 50;
    const count = rate * SIZES.latencySeconds;
    return session(kind, 'latency', words.list10k, {
      rateLimits: false,
      // Muhafız serves its metrics (a port of the system's choosing).
      config: kind === 'ours' ? { metricsAddress: '127.0.0.1:0' } : {},
      before: (ctx) => ctx.fake.call('messages', { seed: 2, count, authors: 'fresh', authorCount: count / 2, hitRate: 0.02, richRate: 0.05 }),
      body: async (ctx) => {
        await readyAndIdle(ctx);
        const r = await ctx.fake.call('paced', { rate, timeoutMs: 60_000 });
        const out = { ...r, ...r.latency };
        if (kind === 'ours') out.inProcess = await scrapeReaction(ctx.bot.lines, r.hitsDeleted);
        return out;
      },
    });
  },

  async memory(kind, words) {
    const members = 100_000 / Q;
    const messages = 10_000 / Q;
    return session(kind, 'memory', words.list10k, {
      rateLimits: false,
      fakeOptions: { extraMembers: members },
      before: async (ctx) => {
        await ctx.fake.call('holdMembers');
        await ctx.fake.call('messages', { seed: 3, count: messages, authors: 'members', authorCount: members, hitRate: 0.01, richRate: 0.05 });
      },
      body: async (ctx) => {
        await readyAndIdle(ctx);
        const pid = ctx.bot.pid;
        await sleep(1000);
        const idle = status(pid);
        const smaps = (step) => keepSmaps(kind, pid, step);
        smaps('idle');
        const rel = await ctx.fake.call('releaseMembers', { timeoutMs: 60_000 });
        await sleep(500);
        await waitIdle(pid, { windowMs: 1000, timeoutMs: 300_000 });
        const withMembers = status(pid);
        smaps('members');
        // The messages at a steady rate both bots keep up with, so that the
        // peak is their footprint rather than a queue.
        const r = await ctx.fake.call('flood', { timeoutMs: 600_000, ratePerSec: args.memoryRate || MEMORY_RATE });
        await waitIdle(pid, { windowMs: 1000, timeoutMs: 300_000 });
        const after = status(pid);
        smaps('after');
        // Then as many again as a flood: what a backlog costs on top.
        await ctx.fake.call('messages', { seed: 4, count: messages, authors: 'members', authorCount: members, hitRate: 0.01, richRate: 0.05 });
        const f = await ctx.fake.call('flood', { timeoutMs: 600_000 });
        await waitIdle(pid, { windowMs: 1000, timeoutMs: 300_000 });
        const flooded = status(pid);
        if (args.mallocStats && kind === 'ours') {
          execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'call (void)malloc_stats()'], { stdio: 'ignore' });
          await sleep(200);
          fs.writeFileSync(args.mallocStats, ctx.bot.lines.join('\n'));
        }
        return {
          members: rel.members, chunks: rel.chunks, idleRss: idle.rss, idleThreads: idle.threads, membersRss: withMembers.rss, membersThreads: withMembers.threads,
          bytesPerMember: (withMembers.rss - idle.rss) / rel.members,
          peakRss: after.hwm, finalRss: after.rss, threads: after.threads,
          floodPeakRss: flooded.hwm, floodThreads: flooded.threads,
          hitsDeleted: r.hitsDeleted + f.hitsDeleted, hits: r.hits + f.hits, wrongDeletes: r.wrongDeletes + f.wrongDeletes,
          violations: f.violations,
        };
      },
    });
  },

  async startup(kind, words) {
    const runs = args.quick ? 2 : args.startupRuns;
    return session(kind, 'startup', words.list10k, {
      rateLimits: false,
      manualBot: true,
      body: async (ctx) => {
        const times = [];
        const toReady = [];
        let idleRss = 0;
        // Run 0 is a warm-up, not counted: the first start in a fresh
        // database creates the tables, and the first start of a program
        // reads it from disk.
        for (let i = -1; i < runs; i++) {
          const first = ctx.fake.call('firstMessage', { timeoutMs: 60_000 });
          await sleep(50);
          const bot = startBot(kind, ctx.config);
          try {
            const r = await first;
            if (!r.ok) throw new Error(`${kind}: first message not handled`);
            if (i < 0) continue;
            times.push(r.deletedAt - bot.spawnedAt);
            toReady.push(r.readyAt - bot.spawnedAt);
            if (i === 0) {
              await sleep(1000);
              await waitIdle(bot.pid, { windowMs: 500 });
              idleRss = status(bot.pid).rss;
              keepSmaps(kind, bot.pid, 'startup');
            }
          } finally {
            await bot.stop();
          }
        }
        const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
        return { runs, ms: median(times), all: times, readyMs: median(toReady), idleRss };
      },
    });
  },

  async joins(kind, words) {
    return session(kind, 'joins', words.list10k, {
      rateLimits: false,
      config: { antiRaidEnabled: true, raidMemberThreshold: 10, raidTimeWindow: 600 },
      body: async (ctx) => {
        await readyAndIdle(ctx);
        return ctx.fake.call('joins', { count: 10_000 / Q, logDelayMs: 2000, embeds: SIZES.embeds });
      },
    });
  },

  async tickets(kind, words) {
    return session(kind, 'tickets', words.list10k, {
      rateLimits: false,
      body: async (ctx) => {
        await readyAndIdle(ctx);
        const { pairs } = await ctx.fake.call('ticketChannels', { count: 1000 / Q });
        // The tickets' rows, as the desk stores an opening (the bot made the
        // table at its start).
        const conn = await mysql.createConnection({ uri: ctx.db.dsn, charset: 'utf8mb4' });
        try {
          const rows = pairs.map(([user, channel], i) => [`TICKET-${user.slice(0, 8)}-${1767225600 + i}`, user, channel, 'sales']);
          await conn.query('INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type) VALUES ?', [rows]);
        } finally {
          await conn.end();
        }
        await waitIdle(ctx.bot.pid, { windowMs: 500 });
        return ctx.fake.call('closeTickets', { pairs });
      },
    });
  },

  async raid(kind, words) {
    return session(kind, 'raid', words.list10k, {
      rateLimits: true,
      body: async (ctx) => {
        await readyAndIdle(ctx);
        return ctx.fake.call('raid', {
          count: SIZES.raid, withinMs: 1000, bucket: { limit: 5, resetAfterSec: 5 }, globalPerSecond: 50,
          quietMs: args.quick ? 8000 : 12_000, timeoutMs: 1_200_000,
        });
      },
    });
  },
};

// The latency of the measuring loop itself: floor.mjs (on the fake's core)
// against latency_floor_bench, a responder that does nothing but answer
// (built next to the bot). Null when that program is missing.
async function latencyFloor() {
  const responder = path.join(path.dirname(args.bin), 'latency_floor_bench');
  if (!fs.existsSync(responder)) return null;
  const count = args.quick ? 100 : 500;
  const loop = spawn('taskset', ['-c', FAKE_CORE, process.execPath, path.join(here, 'lib', 'floor.mjs'), String(count), '50', '1900'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let buf = '';
  const next = () => new Promise((resolve, reject) => {
    const take = () => {
      const nl = buf.indexOf('\n');
      if (nl < 0) return false;
      resolve(JSON.parse(buf.slice(0, nl)));
      buf = buf.slice(nl + 1);
      return true;
    };
    if (take()) return;
    const onData = () => { if (take()) loop.stdout.off('data', onData); };
    loop.stdout.on('data', onData);
    loop.once('exit', () => reject(new Error('floor loop ended early')));
  });
  loop.stdout.on('data', (c) => { buf += c.toString(); });
  const ports = await next();
  const r = spawn('taskset', ['-c', BOT_CORE, responder, '127.0.0.1', String(ports.framePort), String(ports.httpPort), '1900'], { stdio: 'ignore' });
  try {
    return await next();
  } finally {
    r.kill('SIGKILL');
    loop.kill('SIGKILL');
  }
}

// ---- the table ------------------------------------------------------------------

const mib = (b) => (b / 1048576).toFixed(1);
const f = (x, d = 1) => (x === undefined || x === null || Number.isNaN(x) ? '–' : Number(x).toFixed(d));
const n0 = (x) => (x === undefined || x === null ? '–' : Number(x).toLocaleString('en-US'));
// CPU µs: whole µs from 100 up, else 1 decimal (2 below 10).
const us = (x) => (x === undefined || x === null || Number.isNaN(x) ? '–' : x >= 100 ? n0(Math.round(x)) : x >= 10 ? f(x, 1) : f(x, 2));

function ratio(ours, peer, higherIsBetter) {
  if (!ours || !peer) return '';
  const r = higherIsBetter ? ours / peer : peer / ours;
  return `${r >= 10 ? r.toFixed(0) : r.toFixed(1)}×`;
}

const IDLE_RSS_TARGET = 10 * 1048576;
const MEMBER_BYTES_TARGET = 96;

function table(results, peers) {
  const peerKinds = peers.map(peerKind);
  const rows = [];
  const o = (w) => results[w]?.ours;
  const p = (w, k) => results[w]?.[k];
  // A row: Muhafız's figure, each peer configuration's (get(result) of
  // each), the ratio to each (when `better` says which way is better).
  const row = (measure, w, get, { show = (x) => x, better, target = '', met, peersToo = true } = {}) => {
    const a = o(w) ? get(o(w)) : undefined;
    const cells = peerKinds.map((k) => (peersToo && p(w, k) ? show(get(p(w, k))) : ''));
    const ratios = peerKinds.map((k) => (better && peersToo && p(w, k) ? ratio(a, get(p(w, k)), better === 'higher') : ''));
    rows.push([measure, o(w) ? show(a) : '', ...cells, ...ratios, target, met === undefined ? '' : met ? 'yes' : 'NO']);
  };
  const best = (w, get, higher) => {
    const v = peerKinds.map((k) => p(w, k) && get(p(w, k))).filter((x) => x);
    if (!v.length) return undefined;
    return higher ? Math.max(...v) : Math.min(...v);
  };
  // The most threads the bot had at any moment of the workload.
  const threads = (w, bound = THREAD_BOUND) => row('  … peak threads (bot process)', w, (r) => r.peakThreads,
    { show: (x) => f(x, 0), target: `≤ ${bound}`, met: o(w) ? o(w).peakThreads <= bound : undefined });
  // Both bots do the same work: exactly the corpus's hits deleted, every
  // other message counted.
  const exact = (r) => r.hitsDeleted === r.hits && r.wrongDeletes === 0 && r.counted === r.toCount && r.stored === r.toStore;
  const hitsRow = (w) => row('  … hits deleted / expected, wrong deletes; counted; stored from tickets', w, (r) => r,
    { show: (r) => `${r.hitsDeleted}/${r.hits}, ${r.wrongDeletes}; ${n0(r.counted)}; ${n0(r.stored)}`, target: 'all, 0; others; all',
      met: ['ours', ...peerKinds].some((k) => p(w, k)) ? ['ours', ...peerKinds].every((k) => !p(w, k) || exact(p(w, k))) : undefined });
  const flood = (w, list) => {
    const eps = (r) => r.eventsPerSecond;
    const cpu = (r) => r.cpuUsPerMessage;
    const cpuSettled = (r) => r.cpuSettledUsPerMessage;
    const bestEps = best(w, eps, true);
    const bestCpu = best(w, cpuSettled, false);
    const a = o(w);
    row(`Throughput, ${list}: events/s`, w, eps, { show: (x) => n0(Math.round(x)), better: 'higher', target: '≥ 10× best peer',
      met: a && bestEps ? a.eventsPerSecond >= 10 * bestEps : undefined });
    row('  … CPU µs per message (bot process, during the flood)', w, cpu, { show: us, better: 'lower' });
    row('  … CPU µs per message until idle, incl. background DB writes', w, cpuSettled, { show: us, better: 'lower',
      target: w === 'throughput50' ? '≤ 1/10 of best peer' : '', met: w === 'throughput50' && a && bestCpu ? a.cpuSettledUsPerMessage * 10 <= bestCpu : undefined });
    row('  … MariaDB server CPU µs per message, until idle', w, (r) => r.mysqldCpuSettledUsPerMessage, { show: us });
    row('  … peak RSS during the run, MiB (bot process)', w, (r) => r.maxRss, { show: mib });
    row('  … messages in the run', w, (r) => r.messages, { show: n0 });
    hitsRow(w);
    threads(w);
  };
  if (results.throughput) flood('throughput', '10,000 words');
  if (results.throughput50) {
    flood('throughput50', '50 words');
    const ord = (get) => (r) => (r.ordinary ? get(r.ordinary) : undefined);
    row('Ordinary messages (1 KB, no hit, 1,000 authors), 50 words: bot CPU µs per message until idle', 'throughput50',
      ord((r) => r.cpuSettledUsPerMessage), { show: us, peersToo: false, target: '≤ 10 µs',
        met: o('throughput50')?.ordinary ? o('throughput50').ordinary.cpuSettledUsPerMessage <= 10 : undefined });
    row('  … during the flood / events/s', 'throughput50', (r) => r.ordinary,
      { show: (x) => (x ? `${us(x.cpuUsPerMessage)} / ${n0(Math.round(x.eventsPerSecond))}` : '–'), peersToo: false });
  }
  if (results.latency) {
    const w = 'latency';
    row('Reaction latency end to end (fake: frame → DELETE) p50, ms', w, (r) => r.p50, { show: (x) => f(x, 2), better: 'lower' });
    row('  … p99, ms', w, (r) => r.p99, { show: (x) => f(x, 2), better: 'lower' });
    row('  … max, ms', w, (r) => r.max, { show: (x) => f(x, 2), better: 'lower' });
    const fl = results.latency.floor;
    if (fl) rows.push(['  … measuring loop alone (no-op responder) p50 / p99 / max, ms', `${f(fl.p50, 2)} / ${f(fl.p99, 2)} / ${f(fl.max, 2)}`,
      ...peerKinds.map(() => ''), ...peerKinds.map(() => ''), '', '']);
    const ip = o(w)?.inProcess;
    const bound = (x) => (!ip.n ? '–' : x === null ? `> ${f(ip.edgesMs[ip.edgesMs.length - 1], 1)}` : `≤ ${f(x, 3)}`);
    row(`Reaction latency in the bot process (its histogram, ${ip?.n ?? '–'} hits) p50 / p99, ms`, w, (r) => r.inProcess,
      { show: (x) => (x ? `${bound(x.p50)} / ${bound(x.p99)}` : '–'), peersToo: false, target: 'p99 < 1 ms',
        met: ip ? ip.p99 !== null && ip.p99 <= 1 && ip.n > 0 : undefined });
    threads(w, THREAD_BOUND + 1);
  }
  if (results.memory) {
    const w = 'memory';
    const a = o(w);
    const b = p(w, peerKinds[0]);
    row(`Memory: peak RSS with ${n0(a?.members ?? b?.members)} members, MiB`, w, (r) => r.peakRss, { show: mib, better: 'lower',
      target: '≤ 1/5 of peer', met: a && b ? a.peakRss * 5 <= b.peakRss : undefined });
    row('Memory: peak RSS, the same messages again as a flood, MiB', w, (r) => r.floodPeakRss, { show: mib, better: 'lower' });
    row('Memory: bytes per cached member', w, (r) => r.bytesPerMember, { show: (x) => f(x, 0), better: 'lower',
      target: `≤ ${MEMBER_BYTES_TARGET}`, met: a ? a.bytesPerMember <= MEMBER_BYTES_TARGET : undefined });
    threads(w);
  }
  if (results.startup) {
    const w = 'startup';
    const a = o(w);
    const b = p(w, peerKinds[0]);
    row('Memory: RSS idle after READY (no members), MiB', w, (r) => r.idleRss, { show: mib, better: 'lower',
      target: '≤ 10 MiB', met: a ? a.idleRss <= IDLE_RSS_TARGET : undefined });
    row('Start-up to first handled event, ms (median)', w, (r) => r.ms, { show: (x) => f(x, 0), better: 'lower',
      target: '< 1/10 of peer', met: a && b ? a.ms * 10 < b.ms : undefined });
    threads(w);
  }
  if (results.raid) {
    const w = 'raid';
    const a = o(w);
    row('Raid burst: 429s after the bucket is known', w, (r) => r.bucket429AfterKnown, { show: (x) => f(x, 0), target: '0',
      met: a ? a.bucket429AfterKnown === 0 : undefined });
    row('Raid burst: global 429s', w, (r) => r.global429, { show: (x) => f(x, 0) });
    row('Raid burst: warnings posted / hits', w, (r) => r, { show: (r) => `${r.warningsPosted}/${r.sent}` });
    row('Raid burst: drain s (ideal for those posted)', w, (r) => r, { show: (r) => `${f(r.drainSeconds)} (${f(r.idealDrainSeconds)})`,
      target: '≤ ideal + 10 %', met: a && a.warningsPosted ? a.drainSeconds <= a.idealDrainSeconds * 1.1 + 0.5 : undefined });
    threads(w);
  }
  if (results.joins) {
    const a = o('joins');
    row(`Join raid: ${n0(a?.joins)} joins, log channel answering in 2 s: first ${a?.embedsAnswered ?? '–'} raid embeds out, s`, 'joins',
      (r) => r.seconds, { show: (x) => f(x) });
    threads('joins');
  }
  if (results.tickets) {
    const a = o('tickets');
    row(`Tickets: ${n0(a?.tickets)} closings at once (5 s wait each): all transcripts out and channels deleted, s`, 'tickets',
      (r) => r.seconds, { show: (x) => f(x), met: a ? a.closed === a.tickets && a.transcripts >= a.tickets : undefined });
    threads('tickets');
  }
  const head = ['Measure', 'Muhafız', ...peers.map((m) => `discord.js ${LABELS[m]}`), ...peers.map((m) => `× ${LABELS[m]}`), 'Target', 'Met'];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (r) => `| ${r.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
  return [line(head), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`, ...rows.map(line)].join('\n');
}

// ---- main ---------------------------------------------------------------------------

const order = ['throughput', 'throughput50', 'latency', 'memory', 'startup', 'raid', 'joins', 'tickets'];
for (const w of args.only || []) if (!order.includes(w)) throw new Error(`--only: unknown workload ${w} (${order.join(', ')})`);
// The peer configurations each workload runs: every one where the matcher
// is what is measured; elsewhere the first (linear unless left out).
const peersFor = (w) => {
  if (!args.peer) return [];
  if (w === 'joins' || w === 'tickets') return [];
  if (w === 'throughput' || w === 'throughput50' || w === 'latency') return args.peers.map(peerKind);
  return args.peers.length ? [peerKind(args.peers[0])] : [];
};
const selected = order.filter((w) => !args.only || args.only.has(w));
const cpuModel = (() => {
  try {
    return /^model name\s*:\s*(.+)$/m.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'))[1].trim();
  } catch {
    return os.cpus()[0]?.model || 'unknown CPU';
  }
})();
const meta = { date: new Date().toISOString(), quick: args.quick, cpus: os.cpus().length, cpuModel, node: process.version, peers: args.peers, sizes: SIZES };
log(`bot ${args.bin}; workloads ${selected.join(', ')}${args.quick ? ' (quick)' : ''}; peer configurations ${args.peers.join(', ')}; bot on core ${BOT_CORE}, fake on core ${FAKE_CORE}`);
const full = makeWords(42, 10_000);
// The 50-word list: the first 50 words of the same generator (the same
// vocabulary, so the same texts stay free of them).
const words = { list10k: full, list50: { vocabulary: full.vocabulary, badWords: full.badWords.slice(0, 50) } };
if (args.peer) checkMatchers({ '10,000 words': words.list10k, '50 words': words.list50 }, args.peers);
startMariaDB();
const results = {};
let mismatches = 0;
try {
  for (const w of selected) {
    results[w] = {};
    for (const kind of [...(args.ours ? ['ours'] : []), ...peersFor(w)]) {
      log(`${w}: ${nameOf(kind)} …`);
      const t = Date.now();
      try {
        results[w][kind] = await workloads[w](kind, words);
      } catch (e) {
        log(`${w}: ${nameOf(kind)} failed: ${e.stack || e}`);
        results[w][kind] = null;
      }
      const r = results[w][kind];
      log(`${w}: ${nameOf(kind)} done in ${((Date.now() - t) / 1000).toFixed(0)} s: ${JSON.stringify(r)}`);
      // Every bot must find exactly the corpus's hits.
      for (const x of [r, r?.ordinary]) {
        if (x && typeof x.hits === 'number' && typeof x.wrongDeletes === 'number' && (x.hitsDeleted !== x.hits || x.wrongDeletes !== 0)) {
          mismatches++;
          log(`${w}: ${nameOf(kind)} DID NOT DELETE EXACTLY THE HITS: ${x.hitsDeleted} of ${x.hits} hits deleted, ${x.wrongDeletes} other messages deleted`);
        }
        if (x && typeof x.counted === 'number' && x.counted !== x.toCount) {
          mismatches++;
          log(`${w}: ${nameOf(kind)} DID NOT COUNT EXACTLY THE MESSAGES: ${x.counted} counted of ${x.toCount}`);
        }
        if (x && typeof x.stored === 'number' && x.stored !== x.toStore) {
          mismatches++;
          log(`${w}: ${nameOf(kind)} DID NOT STORE EXACTLY THE TICKET MESSAGES: ${x.stored} stored of ${x.toStore}`);
        }
      }
    }
    if (w === 'latency') {
      results.latency.floor = await latencyFloor().catch((e) => (log(`latency floor failed: ${e.message}`), null));
      log(`latency: measuring loop alone: ${JSON.stringify(results.latency.floor)}`);
    }
  }
} finally {
  stopMariaDB();
}
meta.load = os.loadavg();
meta.finished = new Date().toISOString();
if (args.json) fs.writeFileSync(args.json, JSON.stringify({ meta, results }, null, 2));
process.stdout.write(`\nRun of ${meta.date.slice(0, 16).replace('T', ' ')} UTC on ${meta.cpuModel}, ${meta.cpus} cores, Node ${meta.node}`
  + `${args.quick ? ' (--quick: a smoke test, not a measurement)' : ''}\n\n`);
process.stdout.write(`${table(results, args.peer ? args.peers : [])}\n\n`);
process.stdout.write('× NAME: how many times better Muhafız is than that peer configuration (events/s: ours/peer; the rest: peer/ours).\n');
process.stdout.write(`Load average at the end ${meta.load.map((x) => x.toFixed(1)).join(' ')}.\n`);
if (mismatches) {
  process.stderr.write(`[bench] ${mismatches} run(s) did not delete exactly the corpus's hits: see above\n`);
  process.exitCode = 1;
}
