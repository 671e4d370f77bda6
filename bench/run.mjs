#!/usr/bin/env node
// Side-by-side benchmarks: Muhafız against a discord.js 14 bot doing the
// same moderation (bench/peer), both against the same fake Discord, one
// after the other. Run through bench/run, which builds and installs what is
// needed first.
//
//   node bench/run.mjs --bin build-bench/muhafiz [--only throughput,latency,memory,startup,raid,joins,tickets]
//        [--quick] [--json FILE] [--peer-only | --ours-only]
//
// The fake runs in a process of its own pinned to core 1 (taskset); the bot
// under test, MariaDB and this driver share core 0. Workloads:
//   throughput  100,000 MESSAGE_CREATE (95 % ~1 KB Turkish text, 5 % ~4.6 KB
//               with embeds, attachments, mentions), 10,000 bad words, 1 %
//               hits, REST limiter lifted: events/s and CPU s per 100,000
//   latency     50 messages/s for 60 s, 2 % hits: frame written -> DELETE
//               arrived, both times taken by the fake
//   memory      100,000 members in GUILD_MEMBERS_CHUNKs, then 10,000 messages at
//               250/s: peak RSS, bytes per cached member, idle RSS after READY;
//               then 10,000 more as a flood: the peak with a backlog
//   startup     process start -> first handled event (its DELETE), median of 5
//               after one uncounted warm-up start
//   raid        500 bad-word hits in 1 s in one channel; Create Message limited
//               to 5 per 5 s, 50 requests/s globally; 429s once the bucket is
//               known, drain time of the warnings against the bucket's limit
//   joins       10,000 members join at once (a raid) while the log channel
//               answers each post 2 s late; until 50 raid embeds are out
//               (Muhafız only: the peer does not handle joins)
//   tickets     1,000 open tickets closed at once by their members, every
//               closing waiting its 5 s; until every ticket channel is
//               deleted (Muhafız only)
// Each workload also reports the most threads the bot process had at any
// moment (sampled every 25 ms from its start to the end of the workload).
// --quick divides the message counts by 10 and shortens the latency run (a
// smoke test of the set-up, not a measurement).
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeWords } from './lib/corpus.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const requirePeer = createRequire(path.join(here, 'peer', 'package.json'));
const mysql = requirePeer('mysql2/promise');

// ---- arguments ------------------------------------------------------------

const args = { only: null, quick: false, json: null, bin: null, bots: ['ours', 'peer'], startupRuns: 5 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--only') args.only = new Set(process.argv[++i].split(','));
  else if (a === '--quick') args.quick = true;
  else if (a === '--json') args.json = process.argv[++i];
  else if (a === '--bin') args.bin = path.resolve(process.argv[++i]);
  else if (a === '--ours-only') args.bots = ['ours'];
  else if (a === '--peer-only') args.bots = ['peer'];
  else if (a === '--perf') args.perf = path.resolve(process.argv[++i]);
  else if (a === '--smaps') args.smaps = path.resolve(process.argv[++i]);
  else if (a === '--memory-rate') args.memoryRate = Number(process.argv[++i]);
  else if (a === '--malloc-stats') args.mallocStats = path.resolve(process.argv[++i]);
  else if (a === '--bot-prefix') args.botPrefix = process.argv[++i].split(' ');
  else if (a === '--bot-env') (args.botEnv ||= {})[process.argv[++i].split('=')[0]] = process.argv[i].split('=').slice(1).join('=');
  else throw new Error(`unknown argument ${a}`);
}
if (!args.bin) throw new Error('--bin PATH of the built bot is required');
const Q = args.quick ? 10 : 1;
const BOT_CORE = '0';
const MEMORY_RATE = 250; // messages per second in the memory workload
const FAKE_CORE = os.cpus().length > 1 ? '1' : '0';
const PEER = path.join(here, 'peer', 'peer.mjs');
const READY_LINE = "✅ Bot hazır! Çıkmak için CTRL+C'ye basın.";
const PEER_READY = 'peer hazır';
const NAMES = { ours: 'Muhafız', peer: 'discord.js' };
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
  const cmd = [...(args.botPrefix || []), ...(kind === 'ours' ? [args.bin] : [process.execPath, PEER, 'config.json'])];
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
  const db = await createDatabase(`muhafiz_bench_${workload}_${kind}`, words.badWords);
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

async function readyAndIdle(ctx) {
  await ctx.bot.ready;
  await ctx.fake.call('waitReady', { timeoutMs: 60_000 });
  await waitIdle(ctx.bot.pid, { windowMs: 500 });
}

// ---- workloads ----------------------------------------------------------------

const workloads = {
  async throughput(kind, words) {
    const count = 100_000 / Q;
    return session(kind, 'throughput', words, {
      rateLimits: false,
      before: (ctx) => ctx.fake.call('messages', { seed: 1, count, authors: 'fresh', authorCount: count / 2, hitRate: 0.01, richRate: 0.05 }),
      body: async (ctx) => {
        await readyAndIdle(ctx);
        const pid = ctx.bot.pid;
        const s = sampler(pid);
        const cpu0 = cpuSeconds(pid);
        const db0 = cpuSeconds(mysqldPid);
        // --perf FILE: a CPU profile of the bot during the flood (development aid).
        const perf = args.perf ? spawn('perf', ['record', '-F', '499', '-g', '-o', `${args.perf}.${kind}`, '-p', String(pid)], { stdio: 'ignore' }) : null;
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
        const seconds = (r.end - r.t0) / 1000;
        return {
          messages: r.sent, hits: r.hits, hitsDeleted: r.hitsDeleted, wrongDeletes: r.wrongDeletes, complete: r.complete,
          seconds, eventsPerSecond: r.sent / seconds,
          cpuPer100k: (cpu1 - cpu0) * (100_000 / r.sent),
          cpuSettledPer100k: (cpu2 - cpu0) * (100_000 / r.sent),
          mysqldCpuSettledPer100k: (db2 - db0) * (100_000 / r.sent),
          mysqldCpuPer100k: (db1 - db0) * (100_000 / r.sent),
          maxThreads: sampled.maxThreads, maxRss: sampled.maxRss, violations: r.violations,
        };
      },
    });
  },

  async latency(kind, words) {
    const rate = 50;
    const seconds = args.quick ? 10 : 60;
    const count = rate * seconds;
    return session(kind, 'latency', words, {
      rateLimits: false,
      before: (ctx) => ctx.fake.call('messages', { seed: 2, count, authors: 'fresh', authorCount: count / 2, hitRate: 0.02, richRate: 0.05 }),
      body: async (ctx) => {
        await readyAndIdle(ctx);
        const r = await ctx.fake.call('paced', { rate, timeoutMs: 60_000 });
        return { ...r, ...r.latency };
      },
    });
  },

  async memory(kind, words) {
    const members = 100_000 / Q;
    const messages = 10_000 / Q;
    return session(kind, 'memory', words, {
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
        // --smaps PREFIX (development aid): the bot's memory map at each step.
        const smaps = (step) => args.smaps && fs.writeFileSync(`${args.smaps}.${kind}.${step}`, fs.readFileSync(`/proc/${pid}/smaps`));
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
    return session(kind, 'startup', words, {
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
    return session(kind, 'joins', words, {
      rateLimits: false,
      config: { antiRaidEnabled: true, raidMemberThreshold: 10, raidTimeWindow: 600 },
      body: async (ctx) => {
        await readyAndIdle(ctx);
        return ctx.fake.call('joins', { count: 10_000 / Q, logDelayMs: 2000, embeds: 50 });
      },
    });
  },

  async tickets(kind, words) {
    return session(kind, 'tickets', words, {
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
    return session(kind, 'raid', words, {
      rateLimits: true,
      body: async (ctx) => {
        await readyAndIdle(ctx);
        return ctx.fake.call('raid', {
          count: 500 / Q, withinMs: 1000, bucket: { limit: 5, resetAfterSec: 5 }, globalPerSecond: 50,
          quietMs: 12_000, timeoutMs: 1_200_000,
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

function ratio(ours, peer, higherIsBetter) {
  if (!ours || !peer) return '–';
  const r = higherIsBetter ? ours / peer : peer / ours;
  return `${r >= 10 ? r.toFixed(0) : r.toFixed(1)}×`;
}

function table(results) {
  const rows = [];
  const o = (w) => results[w]?.ours;
  const p = (w) => results[w]?.peer;
  const add = (measure, a, b, r, target, met) => rows.push([measure, a, b, r, target, met === undefined ? '' : met ? 'yes' : 'NO']);
  // The most threads the bot had at any moment of the workload.
  const threads = (w) => {
    const a = o(w), b = p(w);
    add('  … peak threads (bot process)', f(a?.peakThreads, 0), f(b?.peakThreads, 0), '', `≤ ${THREAD_BOUND}`,
      a ? a.peakThreads <= THREAD_BOUND : undefined);
  };
  if (results.throughput) {
    const a = o('throughput'), b = p('throughput');
    add('Throughput: events/s', f(a?.eventsPerSecond, 0), f(b?.eventsPerSecond, 0), ratio(a?.eventsPerSecond, b?.eventsPerSecond, true),
      '≥ 10× peer', a && b ? a.eventsPerSecond >= 10 * b.eventsPerSecond : undefined);
    add('Throughput: CPU s per 100,000 (bot process)', f(a?.cpuPer100k, 2), f(b?.cpuPer100k, 2), ratio(a?.cpuPer100k, b?.cpuPer100k, false), '', undefined);
    add('  … until idle, incl. background DB writes', f(a?.cpuSettledPer100k, 2), f(b?.cpuSettledPer100k, 2), ratio(a?.cpuSettledPer100k, b?.cpuSettledPer100k, false), '', undefined);
    add('  … MariaDB server CPU s per 100,000', f(a?.mysqldCpuSettledPer100k, 2), f(b?.mysqldCpuSettledPer100k, 2), '', '', undefined);
    add('  … peak RSS during the run, MiB (bot process)', a ? mib(a.maxRss) : '–', b ? mib(b.maxRss) : '–', '', '', undefined);
    threads('throughput');
  }
  if (results.latency) {
    const a = o('latency'), b = p('latency');
    add('Reaction latency p50, ms', f(a?.p50, 2), f(b?.p50, 2), ratio(a?.p50, b?.p50, false), '', undefined);
    add('Reaction latency p99, ms', f(a?.p99, 2), f(b?.p99, 2), ratio(a?.p99, b?.p99, false), '< 1 ms', a ? a.p99 < 1 : undefined);
    add('Reaction latency max, ms', f(a?.max, 2), f(b?.max, 2), ratio(a?.max, b?.max, false), '', undefined);
    const fl = results.latency.floor;
    if (fl) add('  … measuring loop alone (no-op responder) p50 / p99 / max, ms', `${f(fl.p50, 2)} / ${f(fl.p99, 2)} / ${f(fl.max, 2)}`, '', '', '', undefined);
    threads('latency');
  }
  if (results.memory) {
    const a = o('memory'), b = p('memory');
    add(`Memory: peak RSS with ${a?.members ?? b?.members} members, MiB`, a ? mib(a.peakRss) : '–', b ? mib(b.peakRss) : '–',
      ratio(a?.peakRss, b?.peakRss, false), '≤ 1/5 of peer', a && b ? a.peakRss * 5 <= b.peakRss : undefined);
    add('Memory: peak RSS, the same messages again as a flood, MiB', a ? mib(a.floodPeakRss) : '–', b ? mib(b.floodPeakRss) : '–',
      ratio(a?.floodPeakRss, b?.floodPeakRss, false), '', undefined);
    add('Memory: bytes per cached member', f(a?.bytesPerMember, 0), f(b?.bytesPerMember, 0), ratio(a?.bytesPerMember, b?.bytesPerMember, false), '', undefined);
    add('Memory: RSS idle after READY (no members), MiB', results.startup ? mib(o('startup')?.idleRss ?? 0) : '–',
      results.startup ? mib(p('startup')?.idleRss ?? 0) : '–', ratio(o('startup')?.idleRss, p('startup')?.idleRss, false), '', undefined);
    threads('memory');
  }
  if (results.startup) {
    const a = o('startup'), b = p('startup');
    add('Start-up to first handled event, ms (median)', f(a?.ms, 0), f(b?.ms, 0), ratio(a?.ms, b?.ms, false), '< 1/10 of peer',
      a && b ? a.ms * 10 < b.ms : undefined);
    threads('startup');
  }
  if (results.raid) {
    const a = o('raid'), b = p('raid');
    add('Raid burst: 429s after the bucket is known', f(a?.bucket429AfterKnown, 0), f(b?.bucket429AfterKnown, 0), '', '0', a ? a.bucket429AfterKnown === 0 : undefined);
    add('Raid burst: global 429s', f(a?.global429, 0), f(b?.global429, 0), '', '', undefined);
    add('Raid burst: warnings posted / hits', a ? `${a.warningsPosted}/${a.sent}` : '–', b ? `${b.warningsPosted}/${b.sent}` : '–', '', '', undefined);
    add('Raid burst: drain s (ideal for those posted)', a ? `${f(a.drainSeconds)} (${f(a.idealDrainSeconds)})` : '–',
      b ? `${f(b.drainSeconds)} (${f(b.idealDrainSeconds)})` : '–', '', '≤ ideal + 10 %',
      a && a.warningsPosted ? a.drainSeconds <= a.idealDrainSeconds * 1.1 + 0.5 : undefined);
    threads('raid');
  }
  if (results.joins) {
    const a = o('joins');
    add(`Join raid: ${a?.joins ?? '–'} joins, log channel answering in 2 s: first ${a?.embedsAnswered ?? '–'} raid embeds out, s`,
      f(a?.seconds), '', '', '', undefined);
    threads('joins');
  }
  if (results.tickets) {
    const a = o('tickets');
    add(`Tickets: ${a?.tickets ?? '–'} closings at once (5 s wait each): all transcripts out and channels deleted, s`,
      f(a?.seconds), '', '', '', a ? a.closed === a.tickets && a.transcripts >= a.tickets : undefined);
    threads('tickets');
  }
  const head = ['Measure', NAMES.ours, NAMES.peer, 'Ratio', 'Target', 'Met'];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (r) => `| ${r.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
  return [line(head), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`, ...rows.map(line)].join('\n');
}

// ---- main ---------------------------------------------------------------------------

const order = ['throughput', 'latency', 'memory', 'startup', 'raid', 'joins', 'tickets'];
// Workloads the peer has no handler for.
const oursOnly = new Set(['joins', 'tickets']);
const selected = order.filter((w) => !args.only || args.only.has(w));
log(`bot ${args.bin}; workloads ${selected.join(', ')}${args.quick ? ' (quick)' : ''}; bot on core ${BOT_CORE}, fake on core ${FAKE_CORE}`);
const words = makeWords(42, 10_000);
startMariaDB();
const results = {};
try {
  for (const w of selected) {
    results[w] = {};
    for (const kind of args.bots) {
      if (kind !== 'ours' && oursOnly.has(w)) continue;
      log(`${w}: ${NAMES[kind]} …`);
      const t = Date.now();
      try {
        results[w][kind] = await workloads[w](kind, words);
      } catch (e) {
        log(`${w}: ${NAMES[kind]} failed: ${e.stack || e}`);
        results[w][kind] = null;
      }
      log(`${w}: ${NAMES[kind]} done in ${((Date.now() - t) / 1000).toFixed(0)} s: ${JSON.stringify(results[w][kind])}`);
    }
    if (w === 'latency') {
      results.latency.floor = await latencyFloor().catch((e) => (log(`latency floor failed: ${e.message}`), null));
      log(`latency: measuring loop alone: ${JSON.stringify(results.latency.floor)}`);
    }
  }
} finally {
  stopMariaDB();
}
const meta = {
  date: new Date().toISOString(), quick: args.quick, cpus: os.cpus().length, cpuModel: os.cpus()[0]?.model,
  node: process.version, load: os.loadavg(),
};
if (args.json) fs.writeFileSync(args.json, JSON.stringify({ meta, results }, null, 2));
process.stdout.write(`\n${table(results)}\n\nRatio: how many times better Muhafız is (events/s: ours/peer; the rest: peer/ours).\n`);
process.stdout.write(`${meta.date}, ${meta.cpus} × ${meta.cpuModel}, Node ${meta.node}, load average at the end ${meta.load.map((x) => x.toFixed(1)).join(' ')}\n`);
