// The fake Discord of a benchmark run, in a process of its own (the driver
// pins it to its own core). Commands come from the driver over the IPC
// channel as {id, cmd, ...}; every answer is {id, ok, result | error}.
// All times are taken here, on this process's performance.now() clock;
// `epoch(t)` converts one to Unix milliseconds for comparisons with the
// driver's clock.
import fs from 'node:fs';

import { createFake } from '../../tests/fake/fake.mjs';
import { holdMemberRequests, sendMessageFrames } from '../../tests/fake/bench_gateway.mjs';
import { makeMessages, makeText, rng } from './corpus.mjs';

const epoch = (t) => performance.timeOrigin + t;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let fake = null;
let words = null;        // {vocabulary, badWords}
let batch = null;        // the generated messages
let holder = null;       // held op 8 requests
const deletes = new Map(); // message ID -> arrival time of its DELETE
const deleteWaiters = new Set();
let violations = 0;

const DELETE_PATH = /^\/channels\/\d+\/messages\/(\d+)$/;

function onRequestArrived(rec) {
  if (rec.method !== 'DELETE') return;
  const m = DELETE_PATH.exec(rec.path);
  if (!m) return;
  if (!deletes.has(m[1])) deletes.set(m[1], rec.at);
  for (const w of deleteWaiters) w();
}

// Resolves once `pred()` holds (checked at every DELETE and every 200 ms),
// or after `timeoutMs`; resolves with whether it held.
function waitDeletes(pred, timeoutMs) {
  return new Promise((resolve) => {
    if (pred()) return resolve(true);
    let timer = null;
    let poll = null;
    const done = (v) => {
      deleteWaiters.delete(check);
      clearTimeout(timer);
      clearInterval(poll);
      resolve(v);
    };
    const check = () => { if (pred()) done(true); };
    deleteWaiters.add(check);
    poll = setInterval(check, 200);
    timer = setTimeout(() => done(pred()), timeoutMs);
  });
}

function authorsFor(spec) {
  if (spec.authors === 'members') {
    // Existing plain members (the fixture's extra members), not the bot.
    const out = [];
    for (const id of fake.model.members.keys()) {
      if (id === fake.ids.botUser || id === fake.ids.exempt || id === fake.ids.owner) continue;
      out.push(id);
      if (out.length >= spec.authorCount) break;
    }
    return out;
  }
  // Fresh user IDs; fake.messagePayload makes them members.
  const out = [];
  const base = 1_300_000_000_000_000_000n;
  for (let i = 0; i < spec.authorCount; i++) out.push((base + BigInt(spec.seed) * 1_000_000n + BigInt(i)).toString());
  return out;
}

// Latency figures of a set of (sent, deleted) pairs.
function percentiles(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (p) => v[Math.min(v.length - 1, Math.max(0, Math.ceil(p * v.length) - 1))];
  return { n: v.length, p50: at(0.5), p99: at(0.99), max: v[v.length - 1], min: v[0] };
}

// A run's outcome for the generated batch: which hits were deleted (and
// when), which other messages were deleted.
function batchOutcome() {
  let deleted = 0;
  let wrong = 0;
  let last = 0;
  for (let i = 0; i < batch.ids.length; i++) {
    const at = deletes.get(batch.ids[i]);
    if (at === undefined) continue;
    if (batch.hit[i]) {
      deleted++;
      last = Math.max(last, at);
    } else {
      wrong++;
    }
  }
  return { deleted, wrong, last };
}

// Resolves with the number of answered requests matching `pred` once it
// reaches `n` (counted from now), or with the count so far after `timeoutMs`.
function countAnswered(pred, n, timeoutMs) {
  return new Promise((resolve) => {
    let seen = 0;
    const done = () => {
      fake.off('request', onRequest);
      clearTimeout(timer);
      resolve(seen);
    };
    const onRequest = (rec) => {
      if (!pred(rec)) return;
      if (++seen >= n) done();
    };
    const timer = setTimeout(done, timeoutMs);
    fake.on('request', onRequest);
  });
}

// Frames sent with sendMessageFrames do not reach the fake's model: the
// messages a bot will delete are stored there, so that their DELETE finds
// them (204) as on Discord rather than 404. (Only those: the model keeps a
// channel's messages in one list.)
function storeHits(texts) {
  for (const t of texts) fake.model.storeMessage(JSON.parse(t));
}

// Fresh user IDs for joins and ticket openers, apart from authorsFor's, that
// differ in their first eight digits (a ticket's ID is made of those).
function freshUsers(count, seed) {
  const first = 14_000_000n + BigInt(seed) * 100_000n;
  return Array.from({ length: count }, (_, i) => ((first + BigInt(i)) * 10n ** 10n + BigInt(i)).toString());
}

const commands = {
  async start({ options = {}, wordsFile }) {
    words = JSON.parse(fs.readFileSync(wordsFile, 'utf8'));
    fake = await createFake({ heartbeatInterval: 41250, ...options });
    fake.on('request-arrived', onRequestArrived);
    fake.on('violation', (v) => {
      violations++;
      if (violations <= 5) process.stderr.write(`fake: violation [${v.kind}] ${v.method ? `${v.method} ${v.path}: ` : ''}${v.detail}\n`);
    });
    return { apiUrl: fake.apiUrl, cdnUrl: fake.cdnUrl, token: fake.token, ids: fake.ids };
  },

  async waitReady({ timeoutMs = 60_000, n = 1 }) {
    await fake.waitForReady(timeoutMs, n);
    return { readyAt: epoch(fake.identifies.filter((i) => i.ok)[n - 1]?.at ?? performance.now()) };
  },

  // Generates the batch of messages for flood/paced.
  async messages(spec) {
    const authorIds = authorsFor(spec);
    batch = makeMessages(fake, {
      seed: spec.seed, count: spec.count, vocabulary: words.vocabulary, badWords: words.badWords, authorIds,
      channelId: fake.ids.general, richRate: spec.richRate ?? 0.05, hitRate: spec.hitRate ?? 0.01,
      plainBytes: spec.plainBytes ?? 1000, ticketChannelIds: spec.ticketChannelIds ?? [], ticketRate: spec.ticketRate ?? 0,
    });
    storeHits(batch.texts.filter((_, i) => batch.hit[i]));
    return { count: batch.texts.length, hits: batch.hits, bytes: batch.bytes, authors: authorIds.length, inTickets: batch.inTickets };
  },

  // Sends the batch as fast as the bot's socket takes it; resolves once
  // every hit has been deleted (or after timeoutMs).
  async flood({ timeoutMs = 1_800_000, ratePerSec }) {
    deletes.clear();
    const sent = await sendMessageFrames(fake, batch.texts, { ratePerSec });
    const complete = await waitDeletes(() => batchOutcome().deleted === batch.hits, timeoutMs);
    const out = batchOutcome();
    return {
      sent: sent.sent, hits: batch.hits, hitsDeleted: out.deleted, wrongDeletes: out.wrong, complete,
      t0: epoch(sent.t0), written: epoch(sent.t1), end: epoch(out.last), violations,
    };
  },

  // Sends the batch at `rate` per second; latency of each hit from its
  // frame's write to its DELETE's arrival.
  async paced({ rate, timeoutMs = 60_000 }) {
    deletes.clear();
    const sent = await sendMessageFrames(fake, batch.texts, { ratePerSec: rate });
    const complete = await waitDeletes(() => batchOutcome().deleted === batch.hits, timeoutMs);
    const lat = [];
    for (let i = 0; i < batch.ids.length; i++) {
      const at = deletes.get(batch.ids[i]);
      if (batch.hit[i] && at !== undefined) lat.push(at - sent.sentAt[i]);
    }
    const out = batchOutcome();
    return {
      sent: sent.sent, seconds: (sent.t1 - sent.t0) / 1000, hits: batch.hits, hitsDeleted: out.deleted,
      wrongDeletes: out.wrong, complete, latency: lat.length ? percentiles(lat) : null, violations,
    };
  },

  // The next READY is followed at once by a bad-word message; answers with
  // the Unix times of that READY and of the message's DELETE.
  async firstMessage({ timeoutMs = 60_000 }) {
    const r = rng(7);
    const text = makeText(r, words.vocabulary, 200, words.badWords[0]);
    const readyAt = await new Promise((resolve) => fake.once('ready', () => resolve(performance.now())));
    const d = fake.sendMessage({ content: text, authorId: fake.ids.member });
    const ok = await waitDeletes(() => deletes.has(d.id), timeoutMs);
    return { ok, readyAt: epoch(readyAt), deletedAt: ok ? epoch(deletes.get(d.id)) : null };
  },

  holdMembers() {
    holder = holdMemberRequests(fake);
    return {};
  },

  // Lets the held op 8 requests through (waiting for one if none came yet);
  // resolves with the number of chunks sent.
  async releaseMembers({ timeoutMs = 60_000 }) {
    const end = performance.now() + timeoutMs;
    while (holder.pending() === 0 && performance.now() < end) await sleep(20);
    const before = fake.memberRequests.reduce((a, r) => a + r.chunks, 0);
    holder.release();
    const chunks = fake.memberRequests.reduce((a, r) => a + r.chunks, 0) - before;
    return { chunks, members: fake.model.memberCount() };
  },

  // `count` bad-word hits within `withinMs` in one channel, under a
  // per-route bucket on Create Message and a global limit. Waits until no
  // request has come for `quietMs` (or `timeoutMs` passed), then reports
  // the 429s and the drain of the bucket.
  async raid({ count, withinMs, bucket, globalPerSecond, quietMs = 12_000, timeoutMs = 900_000, seed = 11 }) {
    const createPath = /^\/channels\/\d+\/messages$/;
    fake.setBucket({ method: 'POST', path: createPath }, { limit: bucket.limit, resetAfterSec: bucket.resetAfterSec });
    fake.setGlobalLimit(globalPerSecond);
    const authorIds = authorsFor({ authors: 'fresh', authorCount: count, seed });
    const r = rng(seed);
    const texts = [];
    const ids = [];
    for (let i = 0; i < count; i++) {
      const d = fake.messagePayload({ authorId: authorIds[i], channelId: fake.ids.general,
        content: makeText(r, words.vocabulary, 300, r.pick(words.badWords)) });
      texts.push(JSON.stringify(d));
      ids.push(d.id);
    }
    storeHits(texts);
    const firstRequest = fake.requests.length;
    deletes.clear();
    const sent = await sendMessageFrames(fake, texts, { ratePerSec: count / (withinMs / 1000) });
    // Wait for quiet: no new request for quietMs.
    const deadline = performance.now() + timeoutMs;
    let seen = fake.requests.length;
    let lastChange = performance.now();
    while (performance.now() < deadline) {
      await sleep(250);
      if (fake.requests.length !== seen) {
        seen = fake.requests.length;
        lastChange = performance.now();
      } else if (performance.now() - lastChange > quietMs) {
        break;
      }
    }
    const reqs = fake.requests.slice(firstRequest);
    const posts = reqs.filter((q) => q.method === 'POST' && createPath.test(q.path));
    const okPosts = posts.filter((q) => q.status >= 200 && q.status < 300);
    // The bucket is known to the client once the first answer from it has
    // been sent (its headers name the limit).
    const firstAnswer = Math.min(...posts.filter((q) => q.sentAt !== undefined).map((q) => q.sentAt));
    const limited = fake.rateLimited.filter((x) => x.at >= sent.t0);
    const bucket429 = limited.filter((x) => !x.global);
    const global429 = limited.filter((x) => x.global);
    const afterKnown = bucket429.filter((x) => x.at > firstAnswer).length;
    const firstPostAt = posts.length ? Math.min(...posts.map((q) => q.at)) : 0;
    const lastOkPostAt = okPosts.length ? Math.max(...okPosts.map((q) => q.at)) : 0;
    const hitsDeleted = ids.filter((id) => deletes.has(id)).length;
    // The least time `n` requests can take through the bucket, first to last.
    const n = okPosts.length;
    const ideal = n > 0 ? (Math.ceil(n / bucket.limit) - 1) * bucket.resetAfterSec : 0;
    return {
      sent: sent.sent, burstSeconds: (sent.t1 - sent.t0) / 1000, hitsDeleted,
      warningsPosted: n, warningAttempts: posts.length,
      bucket429: bucket429.length, bucket429AfterKnown: afterKnown, global429: global429.length,
      drainSeconds: n ? (lastOkPostAt - firstPostAt) / 1000 : 0, idealDrainSeconds: ideal,
      sinceBurstSeconds: n ? (lastOkPostAt - sent.t0) / 1000 : 0,
      violations, rateLimitViolations: fake.rateLimitViolations().length,
    };
  },

  // `count` members join at once while the log channel answers each post
  // `logDelayMs` late (a raid: every join past the threshold posts a raid
  // embed there, one at a time). Resolves once `embeds` raid embeds have
  // been answered, with what went out by then.
  async joins({ count, logDelayMs, embeds, timeoutMs = 300_000, seed = 21 }) {
    const logPosts = `/channels/${fake.ids.log}/messages`;
    fake.delayRoute({ method: 'POST', path: logPosts }, logDelayMs);
    const isEmbed = (r) => r.method === 'POST' && r.path === logPosts;
    const answered = countAnswered(isEmbed, embeds, timeoutMs);
    const t0 = performance.now();
    for (const id of freshUsers(count, seed)) fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload(id));
    const dispatchedIn = (performance.now() - t0) / 1000;
    const embedsAnswered = await answered;
    const welcomes = fake.requestsMatching((r) => r.method === 'POST' && r.path === `/channels/${fake.ids.welcome}/messages`).length;
    return { joins: count, dispatchSeconds: dispatchedIn, embedsAnswered, welcomes, seconds: (performance.now() - t0) / 1000, violations };
  },

  // `count` open tickets: their members, and their channels in the ticket
  // category (made here: Discord would refuse that many in one category, a
  // desk would never hold them at once), each announced with CHANNEL_CREATE.
  // Returns [member ID, channel ID] pairs; the driver stores the tickets.
  ticketChannels({ count, seed = 31 }) {
    const pairs = [];
    for (const [i, user] of freshUsers(count, seed).entries()) {
      fake.model.addUser({ id: user, username: `destek.uyesi${i}` });
      fake.model.addMember(user);
      const ch = fake.model.addChannel({
        name: `satis-destek-uyesi${i}`, parent_id: fake.ids.ticketCategory,
        permission_overwrites: [{ id: fake.ids.guild, type: 0, deny: '261120' }, { id: user, type: 1, allow: '68608' }],
      });
      fake.dispatch('CHANNEL_CREATE', fake.model.renderChannel(ch.id));
      pairs.push([user, ch.id]);
    }
    return { pairs };
  },

  // Each member of `pairs` writes the closing command in its ticket channel,
  // all at once, so that every closing waits its delay at the same time.
  // Resolves once every channel has been deleted (or after `timeoutMs`).
  async closeTickets({ pairs, timeoutMs = 600_000 }) {
    const ids = new Set(pairs.map(([, c]) => `/channels/${c}`));
    const deleted = countAnswered((r) => r.method === 'DELETE' && ids.has(r.path), pairs.length, timeoutMs);
    const t0 = performance.now();
    for (const [user, channelId] of pairs) fake.sendMessage({ authorId: user, channelId, content: '!ticketkapat' });
    const closed = await deleted;
    const transcripts = fake.requestsMatching((r) => r.method === 'POST' && r.path === `/channels/${fake.ids.transcripts}/messages`).length;
    return { tickets: pairs.length, closed, transcripts, seconds: (performance.now() - t0) / 1000, violations };
  },

  stats() {
    return { violations, requests: fake.requests.length, memberRequests: fake.memberRequests.length };
  },

  async close() {
    await fake.close();
    setImmediate(() => process.exit(0));
    return {};
  },
};

process.on('message', async (msg) => {
  try {
    const result = await commands[msg.cmd](msg);
    process.send({ id: msg.id, ok: true, result });
  } catch (e) {
    process.send({ id: msg.id, ok: false, error: e.stack || String(e) });
  }
});
process.on('disconnect', () => process.exit(0));
