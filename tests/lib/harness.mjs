// Integration test harness: the fake Discord, a fresh MariaDB database per
// test, and the bot process (build/muhafiz) run in a temporary directory.
//
//   import { startFake, createDatabase, startBot, sleep } from '../lib/harness.mjs';
//
// Environment (set by scripts/test):
//   MUHAFIZ_BIN         the bot binary (default <repo>/build/muhafiz)
//   MUHAFIZ_TEST_DSN    admin DSN of the test MariaDB, mysql://root@127.0.0.1:PORT/
//   MUHAFIZ_TEST_CA / _CERT / _KEY   test CA and a 127.0.0.1/localhost certificate
//   MUHAFIZ_KEEP_TMP=1  keep the bots' temporary directories
//
// Everything started here is stopped when the test file ends (a root `after`
// hook), and the file fails if a secret (the bot token, a DB password)
// appeared in any line the bot wrote.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';

import { createFake } from '../fake/fake.mjs';

export { createFake };
export { isoTimestamp, snowflake, snowflakeTime } from '../fake/snowflake.mjs';
export { INTENTS, CLOSE_REASONS } from '../fake/gateway.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../..');
export const READY_LINE = "✅ Bot hazır! Çıkmak için CTRL+C'ye basın.";
export const STARTING_LINE = '✅ Bot başlatılıyor...';
// The log line that ends the slash commands' registration after READY,
// whatever its outcome.
export const SLASH_REGISTRATION_LINE = / Slash komutları (kaydedildi|güncel|kaydedilemedi)/;

// Calls `onLine` with each line of a readable stream (UTF-8; "\n" or
// "\r\n" ends a line; a last line without one comes at the end).
export function eachLine(stream, onLine) {
  readline.createInterface({ input: stream, crlfDelay: Infinity, terminal: false }).on('line', onLine);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `fn` (sync or async) until it returns a truthy value; resolves with it.
export async function waitUntil(fn, { timeoutMs = 10_000, intervalMs = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  let lastErr;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      lastErr = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${lastErr ? ` (last error: ${lastErr.message})` : ''}`);
    }
    await sleep(intervalMs);
  }
}

export function botBinary() {
  return process.env.MUHAFIZ_BIN || path.join(REPO_ROOT, 'build', 'muhafiz');
}

export function tlsFiles() {
  const { MUHAFIZ_TEST_CA: ca, MUHAFIZ_TEST_CERT: cert, MUHAFIZ_TEST_KEY: key } = process.env;
  if (!ca || !cert || !key || ![ca, cert, key].every((f) => fs.existsSync(f))) return null;
  return { ca, cert, key, caPem: fs.readFileSync(ca), certPem: fs.readFileSync(cert), keyPem: fs.readFileSync(key) };
}

// ---- cleanup of everything a test file started ----

const live = { fakes: new Set(), bots: new Set(), dbs: new Set(), dirs: new Set() };
const leaks = [];

after(async () => {
  for (const bot of live.bots) {
    try {
      bot.kill();
      await bot.exited;
    } catch { /* ignore */ }
  }
  for (const fake of live.fakes) await fake.close().catch(() => {});
  for (const db of live.dbs) await db.drop().catch(() => {});
  if (!process.env.MUHAFIZ_KEEP_TMP) {
    for (const d of live.dirs) fs.rmSync(d, { recursive: true, force: true });
  }
  if (leaks.length) {
    throw new Error(`a secret appeared in bot output (${leaks.length} line(s)):\n${leaks.slice(0, 5).map((l) => `  ${l.stream}: ${l.redacted}`).join('\n')}`);
  }
});

// ---- fake Discord ----

// See tests/fake/fake.mjs; options: {tls: {cert, key, hostname}, guild, members,
// extraMembers, voiceStates, validate, token, heartbeatInterval, ...}.
export async function startFake(options = {}) {
  const fake = await createFake(options);
  live.fakes.add(fake);
  fake.once('closed', () => live.fakes.delete(fake));
  return fake;
}

// ---- database ----

function parseDsn(dsn) {
  const u = new URL(dsn);
  if (u.protocol !== 'mysql:') throw new Error('MUHAFIZ_TEST_DSN must be a mysql:// URL');
  return {
    host: u.hostname,
    port: u.port ? Number(u.port) : 3306,
    user: decodeURIComponent(u.username || 'root'),
    password: decodeURIComponent(u.password || ''),
    database: u.pathname.replace(/^\//, '') || undefined,
  };
}

export function databaseAvailable() {
  return !!process.env.MUHAFIZ_TEST_DSN;
}

// Creates a fresh database muhafiz_t_<random>; db.dsn is the bot's DSN.
// Options (for a test's own server, see tests/integration/db_support.mjs):
// `adminDsn` instead of MUHAFIZ_TEST_DSN; `socketPath`: the test's own
// connections use that unix socket and the bot's DSN names it too (so that
// both survive a server restart on another port).
export async function createDatabase({ adminDsn, socketPath } = {}) {
  const admin = adminDsn || process.env.MUHAFIZ_TEST_DSN;
  if (!admin) throw new Error('MUHAFIZ_TEST_DSN is not set (scripts/test starts MariaDB and sets it)');
  const mysql = (await import('mysql2/promise')).default;
  const cfg = parseDsn(admin);
  const where = socketPath ? { socketPath } : { host: cfg.host, port: cfg.port };
  const name = `muhafiz_t_${crypto.randomBytes(6).toString('hex')}`;
  const conn = await mysql.createConnection({ ...where, user: cfg.user, password: cfg.password });
  try {
    await conn.query(`CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`);
  } finally {
    await conn.end();
  }
  const pool = mysql.createPool({
    ...where, user: cfg.user, password: cfg.password, database: name,
    connectionLimit: 4, charset: 'utf8mb4', dateStrings: false, supportBigNumbers: true, bigNumberStrings: true,
  });
  const u = new URL(admin);
  u.pathname = `/${name}`;
  const botDsn = socketPath ? `mysql://${encodeURIComponent(cfg.user)}@unix(${socketPath})/${name}` : u.toString();
  let dropped = false;
  const db = {
    name,
    dsn: botDsn,
    password: cfg.password || null,
    pool,
    async query(sql, params = []) {
      const [rows] = await pool.query(sql, params);
      return rows;
    },
    async drop() {
      if (dropped) return;
      dropped = true;
      live.dbs.delete(db);
      await pool.end().catch(() => {});
      const c = await mysql.createConnection({ ...where, user: cfg.user, password: cfg.password });
      try {
        await c.query(`DROP DATABASE IF EXISTS \`${name}\``);
      } finally {
        await c.end();
      }
    },
  };
  live.dbs.add(db);
  return db;
}

// ---- the bot ----

export function defaultConfig(fake, db) {
  const ids = fake.ids;
  return {
    token: fake.token,
    ownerId: ids.owner,
    warnLogChannelId: ids.log,
    banLogChannelId: ids.log,
    generalLogChannelId: ids.log,
    autoRoleId: ids.autoRole,
    welcomeChannelId: ids.welcome,
    goodbyeChannelId: ids.goodbye,
    antiSpamEnabled: false,
    antiRaidEnabled: false,
    maxMentions: 5,
    spamThreshold: 5,
    spamTimeWindow: 5,
    raidMemberThreshold: 10,
    raidTimeWindow: 10,
    commandCooldown: 3,
    warn1RoleId: '',
    warn2RoleId: '',
    warn3RoleId: '',
    ticketChannelId: ids.general,
    ticketCategoryId: ids.ticketCategory,
    ticketLogChannelId: ids.transcripts,
    databaseDSN: db ? db.dsn : undefined,
    siteAddress: 'muhafiz.example.org',
    discordApiUrl: fake.apiUrl,
    discordCdnUrl: fake.cdnUrl,
    exemptUserIds: [ids.exempt],
    authorizedRoleIds: [ids.staffRole1, ids.staffRole2],
    ticketCategory: ids.ticketCategory,
    transcriptLogChannel: ids.transcripts,
  };
}

function secretsOf(fake, db, config) {
  const s = new Set();
  const add = (x) => {
    if (typeof x === 'string' && x.length >= 4 && x !== 'BOT_TOKEN_BURAYA') s.add(x);
  };
  if (fake) add(fake.token);
  if (db?.password) add(db.password);
  if (config && typeof config === 'object') {
    add(config.token);
    for (const k of ['databaseDSN']) {
      if (typeof config[k] === 'string') {
        try {
          add(decodeURIComponent(new URL(config[k]).password));
        } catch { /* not a URL */ }
      }
    }
  }
  return [...s];
}

function redact(line, secrets) {
  let out = line;
  for (const s of secrets) out = out.split(s).join('<redacted>');
  return out;
}

// Starts the bot. Options: {fake, db, config (object merged over the
// defaults; a key set to undefined is removed; or a string written verbatim),
// cwd, env, waitReady = true, readyTimeoutMs = 30000, secrets: [...]}.
// waitReady: resolves once the bot printed its ready line and, against a
// fake, logged the outcome of its slash commands' registration.
export async function startBot({ fake, db, config = {}, cwd, env = {}, waitReady = true, readyTimeoutMs = 30_000, secrets = [] } = {}) {
  const bin = botBinary();
  if (!fs.existsSync(bin)) throw new Error(`bot binary not found at ${bin} (build it, or set MUHAFIZ_BIN)`);
  let dir = cwd;
  if (!dir) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'muhafiz-it-'));
    live.dirs.add(dir);
  }
  let finalConfig = null;
  const configPath = path.join(dir, 'config.json');
  if (typeof config === 'string') {
    fs.writeFileSync(configPath, config);
  } else if (config !== null) {
    finalConfig = { ...(fake ? defaultConfig(fake, db) : {}), ...config };
    for (const k of Object.keys(finalConfig)) if (finalConfig[k] === undefined) delete finalConfig[k];
    fs.writeFileSync(configPath, JSON.stringify(finalConfig, null, 2));
  }
  const secretList = [...new Set([...secretsOf(fake, db, finalConfig), ...secrets.filter((s) => s && s.length >= 4)])];

  // Descriptor 3: the bot's idle report (see BotProcess.idle).
  const child = spawn(bin, [], {
    cwd: dir,
    env: { ...process.env, MUHAFIZ_TEST_IDLE_FD: '3', ...env },
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  const bot = new BotProcess(child, dir, configPath, secretList, fake);
  live.bots.add(bot);
  if (fake) botsOf.set(fake, bot);
  bot.exited.then(() => {
    live.bots.delete(bot);
    if (fake && botsOf.get(fake) === bot) botsOf.delete(fake);
  });
  if (waitReady) {
    try {
      await bot.waitForLine(READY_LINE, { stream: 'stdout', timeoutMs: readyTimeoutMs });
      // After READY the bot registers its slash commands; its requests come
      // before anything the test does once this line is out.
      if (fake) await bot.waitForLine(SLASH_REGISTRATION_LINE, { stream: 'stderr', timeoutMs: readyTimeoutMs });
    } catch (e) {
      bot.kill();
      await bot.exited;
      throw e;
    }
  }
  return bot;
}

// The bot last started against each fake, while it runs.
const botsOf = new WeakMap();

// The running bot last started against `fake` (for helpers that are given
// only the fake); throws when there is none.
export function botOf(fake) {
  const bot = botsOf.get(fake);
  if (!bot) throw new Error('no running bot was started against this fake');
  return bot;
}

// Waits until the bot running against `fake` is idle: botOf(fake).idle(opts).
export function idle(fake, opts) {
  return botOf(fake).idle(opts);
}

class BotProcess {
  constructor(child, cwd, configPath, secrets, fake) {
    this.child = child;
    this.fake = fake;
    // The fake's dispatches to earlier clients are none of this bot's.
    this.dispatchBase = fake ? fake.dispatchesSent : 0;
    this.idleCount = -1; // the number on the last idle line; -1: none yet
    this.pid = child.pid;
    this.cwd = cwd;
    this.configPath = configPath;
    this.secrets = secrets;
    this.stdout = [];
    this.stderr = [];
    this.lines = []; // {stream, line, at}
    this.leaks = [];
    this.waiters = new Set();
    this.exitInfo = null;
    this.exited = new Promise((resolve) => {
      this.resolveExit = resolve;
      // 'close' comes after the exit and after the output pipes are drained.
      child.on('close', async (code, signal) => {
        // Let the fake see the bot's sockets close before reporting the end.
        await new Promise((r) => setImmediate(r));
        if (fake && !fake.closed) await fake.waitForNoConnections(2000);
        this.exitInfo = { code, signal };
        for (const w of this.waiters) w.onExit();
        resolve(this.exitInfo);
      });
    });
    child.on('error', (e) => {
      // Could not start (or signal) the process: report it as ended if no
      // 'close' follows.
      this.spawnError = e;
      setTimeout(() => {
        if (this.exitInfo === null && child.exitCode === null && child.pid === undefined) {
          this.exitInfo = { code: null, signal: null, error: e.message };
          for (const w of this.waiters) w.onExit();
          this.resolveExit(this.exitInfo);
        }
      }, 100);
    });
    this.capture(child.stdout, 'stdout');
    this.capture(child.stderr, 'stderr');
    if (child.stdio[3]) this.captureIdle(child.stdio[3]);
  }

  // "idle N" lines on descriptor 3: the bot was idle with N dispatches
  // passed on to its handlers (N only grows).
  captureIdle(stream) {
    stream.on('error', () => {});
    eachLine(stream, (line) => {
      const m = /^idle (\d+)$/.exec(line);
      if (!m) return;
      this.idleCount = Math.max(this.idleCount, Number(m[1]));
      for (const w of this.waiters) w.poke();
    });
  }

  // Resolves once the bot has handled every dispatch the fake has sent it so
  // far: each one passed on to the handlers, and then nothing left running
  // or queued (handler calls, the bot's tasks, a bulk role job, database
  // writes; a handler's own waits, such as a ticket's close delay, included).
  // Tasks the bot schedules for later (a notice deleted after 5 s, the
  // presence rotation) count only once due. After it, whatever the bot does
  // about those dispatches has been done: a request it did not make will not
  // come. `dispatches`: wait for that many instead (counted from this bot's
  // start). The counts agree while the gateway connection stays up; a frame
  // the fake wrote into a connection that then broke is never read.
  idle({ timeoutMs = 10_000, dispatches } = {}) {
    if (dispatches === undefined) {
      if (!this.fake) throw new Error('idle() needs `dispatches` for a bot started without a fake');
      dispatches = this.fake.dispatchesSent - this.dispatchBase;
    }
    return this.waitForOutput(() => (this.idleCount >= dispatches ? this.idleCount : undefined), timeoutMs,
      () => `the bot to be idle after ${dispatches} dispatches (last idle report: ${this.idleCount})`);
  }

  capture(stream, name) {
    eachLine(stream, (line) => this.addLine(name, line));
  }

  addLine(stream, line) {
    if (this.secrets.some((s) => line.includes(s))) {
      const leak = { stream, redacted: redact(line, this.secrets) };
      this.leaks.push(leak);
      leaks.push(leak);
    }
    this[stream].push(line);
    this.lines.push({ stream, line, at: Date.now() });
    if (process.env.MUHAFIZ_TEST_VERBOSE) process.stderr.write(`[bot ${stream}] ${redact(line, this.secrets)}\n`);
    for (const w of this.waiters) w.poke();
  }

  // Output so far, secrets redacted (for error messages).
  outputTail(n = 30) {
    return this.lines.slice(-n).map((l) => `  ${l.stream}: ${redact(l.line, this.secrets)}`).join('\n');
  }

  // Resolves with the first line (existing or future) matching `pattern`
  // (RegExp or substring) on `stream` ('stdout', 'stderr'; default both).
  waitForLine(pattern, { stream, timeoutMs = 10_000 } = {}) {
    const test = (l) => (!stream || l.stream === stream) &&
      (pattern instanceof RegExp ? pattern.test(l.line) : l.line.includes(pattern));
    let next = 0; // lines before it are checked already
    const found = () => {
      for (; next < this.lines.length; next++) if (test(this.lines[next])) return this.lines[next].line;
      return undefined;
    };
    return this.waitForOutput(found, timeoutMs, () => `a bot line matching ${pattern}`);
  }

  // Resolves with the first value of `found()` other than undefined, tried
  // now and after every line and idle report of the bot; rejects when the
  // bot exits first or after `timeoutMs`. `what()` names the wait in errors.
  waitForOutput(found, timeoutMs, what) {
    const now = found();
    if (now !== undefined) return Promise.resolve(now);
    return new Promise((resolve, reject) => {
      const w = {
        poke: () => {
          const value = found();
          if (value === undefined) return;
          done();
          resolve(value);
        },
        onExit: () => {
          done();
          reject(new Error(`bot exited (${JSON.stringify(this.exitInfo)}) before ${what()}; output:\n${this.outputTail()}`));
        },
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what()}; output:\n${this.outputTail()}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(w);
      };
      if (this.exitInfo) return w.onExit();
      this.waiters.add(w);
    });
  }


  // Lines (both streams unless `stream` given) matching `pattern`.
  linesMatching(pattern, stream) {
    return this.lines.filter((l) => (!stream || l.stream === stream) && (pattern instanceof RegExp ? pattern.test(l.line) : l.line.includes(pattern))).map((l) => l.line);
  }

  get running() {
    return this.exitInfo === null;
  }

  // Ctrl+C: SIGINT (or `signal`), then SIGKILL after `timeoutMs`. Resolves
  // {code, signal}; rejects if a secret appeared in the output.
  async stop({ timeoutMs = 10_000, signal = 'SIGINT' } = {}) {
    if (this.exitInfo === null) {
      this.child.kill(signal);
      const t = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
      await this.exited;
      clearTimeout(t);
    }
    this.assertNoSecrets();
    return this.exitInfo;
  }

  kill() {
    if (this.exitInfo === null) this.child.kill('SIGKILL');
  }

  assertNoSecrets() {
    if (this.leaks.length) {
      throw new Error(`a secret appeared in bot output:\n${this.leaks.slice(0, 5).map((l) => `  ${l.stream}: ${l.redacted}`).join('\n')}`);
    }
  }
}
