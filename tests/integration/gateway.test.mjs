// The gateway half of our Discord client against the fake Discord, driven by
// tests/tools/gateway_driver (a discord::Client that prints every handler
// call as a JSON line): identify, resume after every kind of loss with no
// event lost or handled twice, op 9, fatal close codes, back-off, presence,
// orderly close, member chunking, malformed frames, TLS, and handlers that
// block without starving the others.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { describe, test } from 'node:test';

import { botBinary, eachLine, sleep, startFake, tlsFiles, waitUntil } from '../lib/harness.mjs';

function driverBinary() {
  return process.env.GATEWAY_DRIVER_BIN || path.join(path.dirname(botBinary()), 'gateway_driver');
}

const running = new Set();

// One gateway_driver process. `events` holds the parsed stdout lines.
class Driver {
  constructor({ apiUrl, token, intents = 34435, env = {} }) {
    this.token = token;
    this.lines = [];
    this.stderr = [];
    this.child = spawn(driverBinary(), [apiUrl, String(intents)], {
      env: { ...process.env, DISCORD_TOKEN: token, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stdin.on('error', () => { /* the driver may have exited already */ });
    running.add(this);
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      running.delete(this);
      resolve({ code, signal });
    }));
    this.capture(this.child.stdout, (line) => {
      let j;
      try {
        j = JSON.parse(line);
      } catch {
        j = { unparsed: line };
      }
      j.at = performance.now();
      this.lines.push(j);
    });
    this.capture(this.child.stderr, (line) => this.stderr.push({ line, at: performance.now() }));
  }

  capture(stream, onLine) {
    eachLine(stream, (line) => {
      if (this.token && line.includes(this.token)) this.leak = line.split(this.token).join('<token>');
      onLine(line);
    });
  }

  send(cmd) {
    this.child.stdin.write(`${cmd}\n`);
  }

  events(name) {
    return this.lines.filter((l) => l.event === name);
  }

  waitFor(pred, { timeoutMs = 10_000, what = 'a driver line' } = {}) {
    return waitUntil(() => this.lines.find(pred), { timeoutMs, intervalMs: 20, what: `${what}; stderr:\n${this.stderr.map((l) => l.line).join('\n')}` });
  }

  async opened(timeoutMs = 15_000) {
    const l = await this.waitFor((x) => x.open !== undefined, { timeoutMs, what: 'the open result' });
    return l;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.send('close');
      this.child.stdin.end();
      const t = setTimeout(() => this.child.kill('SIGKILL'), 15_000);
      await this.exited;
      clearTimeout(t);
    }
    assert.equal(this.leak, undefined, `the token appeared in driver output: ${this.leak}`);
  }
}

process.on('exit', () => {
  for (const d of running) d.child.kill('SIGKILL');
});

async function openDriver(fake, opts = {}) {
  const d = new Driver({ apiUrl: fake.apiUrl, token: fake.token, ...opts });
  const r = await d.opened();
  assert.equal(r.open, 'ok', `open failed: ${JSON.stringify(r)}`);
  return d;
}

// Sends a message through the fake and returns its id.
function message(fake, content) {
  return fake.sendMessage({ content }).id;
}

function messageIds(driver) {
  return driver.events('MESSAGE_CREATE').map((e) => e.id);
}

// Polls: fake.waitForIdentify checks before the IDENTIFY is recorded.
function identified(fake, n, timeoutMs = 15_000) {
  return waitUntil(() => fake.identifies[n - 1], { timeoutMs, intervalMs: 10, what: `IDENTIFY #${n}` });
}

function resumeLines(driver) {
  return driver.stderr.filter((l) => /deneme \d+/.test(l.line));
}

describe('gateway', { concurrency: true }, () => {
  test('identifies, fetches all members, delivers events, presence, close 1000', async () => {
    const extraMembers = 40;
    const fake = await startFake({ extraMembers });
    const d = await openDriver(fake);
    // The connection: /gateway/bot's URL with the query.
    const conn = fake.connections.find((c) => c.id);
    assert.equal(conn.path, '/gateway');
    assert.deepEqual({ v: conn.query.v, encoding: conn.query.encoding }, { v: '9', encoding: 'json' });
    assert.ok(fake.requests.some((r) => r.method === 'GET' && r.path === '/gateway/bot'));
    // IDENTIFY.
    assert.equal(fake.identifies.length, 1);
    const id = fake.identifies[0].d;
    assert.equal(id.intents, 34435);
    assert.equal(id.large_threshold, 250);
    for (const k of ['os', 'browser', 'device']) assert.equal(typeof id.properties[k], 'string');

    // GUILD_CREATE listed only some members: the whole list is requested.
    const req = await fake.waitForGateway((p) => p.op === 8);
    assert.deepEqual(req.d, { guild_id: fake.ids.guild, query: '', limit: 0 });
    const total = fake.model.members.size;
    assert.ok(total > 40);
    await waitUntil(async () => {
      d.send(`members ${fake.ids.guild}`);
      await sleep(100);
      const last = d.lines.filter((l) => l.members !== undefined).pop();
      return last && last.members === total;
    }, { what: `all ${total} members cached` });
    assert.equal(fake.memberRequests.length, 1, 'one request, not one per event');

    const mid = message(fake, 'merhaba');
    const got = await d.waitFor((e) => e.event === 'MESSAGE_CREATE' && e.id === mid);
    assert.equal(got.content, 'merhaba');

    d.send('presence online 3 Ticket sistemi');
    await d.waitFor((l) => l.presence !== undefined);
    assert.equal(d.lines.find((l) => l.presence !== undefined).presence, 'ok');
    const p = await waitUntil(() => fake.presenceUpdates[0], { what: 'op 3' });
    assert.deepEqual(p.d, { since: null, activities: [{ name: 'Ticket sistemi', type: 3 }], status: 'online', afk: false });

    const connectionsBefore = fake.connections.length;
    await d.stop();
    assert.equal((await d.exited).code, 0);
    assert.equal(d.lines.find((l) => l.close !== undefined).close, 'ok');
    const close = await fake.waitForClientClose();
    assert.equal(close.code, 1000);
    await sleep(1500);
    assert.equal(fake.connections.length, connectionsBefore, 'no reconnect after an orderly close');
    fake.assertNoViolations();
  });

  test('resumes after every kind of loss: nothing lost, nothing handled twice', async () => {
    const fake = await startFake({ heartbeatInterval: 1000 });
    const d = await openDriver(fake);
    const sent = [];
    const losses = [
      ['close 4000', async () => fake.closeSession(4000)],
      ['close 4008', async () => fake.closeSession(4008)],
      ['close 1001', async () => fake.closeSession(1001, 'going away')],
      ['dropped TCP', async () => fake.dropConnection()],
      ['op 7', async () => fake.sendReconnect()],
      ['op 9 resumable', async () => fake.sendInvalidSession(true)],
      ['missed ACK', async () => {
        const closes = fake.clientCloses.length;
        fake.stopAcking();
        const c = await fake.waitForClientClose(10_000, closes + 1);
        assert.ok(c.code !== 1000 && c.code !== 1001, `zombie closed with ${c.code}`);
        fake.resumeAcking();
      }],
    ];
    let resumed = 0;
    for (const [name, lose] of losses) {
      sent.push(message(fake, `önce ${name}`));
      await d.waitFor((e) => e.id === sent.at(-1), { what: `message before ${name}` });
      await lose();
      // Dispatched while the connection is down or being replaced: replayed.
      sent.push(message(fake, `sırasında ${name}`));
      resumed += 1;
      await fake.waitForResumed(15_000, resumed);
      sent.push(message(fake, `sonra ${name}`));
      await d.waitFor((e) => e.id === sent.at(-1), { what: `message after ${name}` });
    }
    await sleep(300);
    const ids = messageIds(d);
    assert.deepEqual([...ids].sort(), [...sent].sort(), 'every message exactly once');
    assert.equal(fake.identifies.length, 1, 'never a fresh identify');
    assert.equal(fake.resumes.length, losses.length);
    for (const r of fake.resumes) {
      assert.equal(r.ok, true);
      assert.equal(r.path, '/resume-gateway', 'resumed on resume_gateway_url');
    }
    const resumeConns = fake.connections.filter((c) => c.path === '/resume-gateway');
    assert.equal(resumeConns.length, losses.length);
    for (const c of resumeConns) assert.deepEqual([c.query.v, c.query.encoding], ['9', 'json']);
    assert.equal(resumeLines(d).length, losses.length, 'one log line per reconnect');
    await d.stop();
    fake.assertNoViolations();
  });

  test('once the daily session budget\'s window has passed, it is looked up again before identifying', async () => {
    const fake = await startFake({ sessionStartWindowMs: 2000 });
    const d = await openDriver(fake);
    const lookups = () => fake.requestsMatching((r) => r.method === 'GET' && r.path === '/gateway/bot');
    const before = lookups().length;
    await sleep(2100);  // the window the start-up look-up reported is over
    fake.sendInvalidSession(false);
    const second = await identified(fake, 2);
    const fresh = lookups().slice(before);
    assert.ok(fresh.length >= 1, 'no new GET /gateway/bot');
    assert.ok(fresh[0].at < second.at, 'the look-up came after the IDENTIFY');
    await fake.waitForReady(10_000, 2);
    await d.stop();
    fake.assertNoViolations();
  });

  test('op 9 not resumable: waits 1-5 s, identifies afresh (within the identify limit)', async () => {
    const fake = await startFake({ enforceIdentifyConcurrency: true });
    const d = await openDriver(fake);
    await fake.waitForGateway((p) => p.op === 8);
    const at = performance.now();
    fake.sendInvalidSession(false);
    const second = await identified(fake, 2);
    const wait = second.at - at;
    assert.ok(wait >= 1000, `identified ${wait} ms after op 9`);
    assert.ok(second.at - fake.identifies[0].at >= 5000, 'max_concurrency 1 per 5 s kept');
    assert.ok(wait <= 6000, `identified only ${wait} ms after op 9`);
    assert.equal(second.ok, true);
    assert.equal(fake.resumes.length, 0);
    assert.ok(!fake.notes.some((n) => n.what === 'identify concurrency exceeded'));
    await fake.waitForReady(10_000, 2);
    // The new session rebuilds the cache and asks for the members again.
    await waitUntil(() => fake.memberRequests.length === 2, { timeoutMs: 35_000, what: 'op 8 of the new session' });
    const mid = message(fake, 'yeni oturum');
    await d.waitFor((e) => e.id === mid);
    await d.stop();
    fake.assertNoViolations();
  });

  test('4007 and 4009 need a fresh identify, not a resume', async () => {
    const fake = await startFake();
    const d = await openDriver(fake);
    for (const [i, code] of [[2, 4007], [3, 4009]]) {
      fake.closeSession(code);
      const id = await identified(fake, i);
      assert.ok(id.at - fake.identifies[i - 2].at >= 5000, 'identify concurrency kept');
      await fake.waitForReady(10_000, i);
    }
    assert.equal(fake.resumes.length, 0);
    const mid = message(fake, 'tamam');
    await d.waitFor((e) => e.id === mid);
    await d.stop();
    fake.assertNoViolations();
  });

  for (const code of [4004, 4010, 4011, 4012, 4013, 4014]) {
    test(`close ${code} is fatal: clear error, no reconnect`, async () => {
      const fake = await startFake();
      const d = await openDriver(fake);
      const connections = fake.connections.length;
      fake.closeSession(code);
      const line = await waitUntil(() => d.stderr.find((l) => /kalıcı hata/.test(l.line)), { what: 'the fatal log line' });
      assert.match(line.line, new RegExp(`${code}`));
      await sleep(2500);
      assert.equal(fake.connections.length, connections, 'no reconnect');
      assert.equal(resumeLines(d).length, 0);
      d.send('presence online 0 x');
      const p = await d.waitFor((l) => l.presence !== undefined);
      assert.equal(p.presence, 'error');
      await d.stop();
    });
  }

  test('a bad token fails opening with Discord\'s error text', async () => {
    const fake = await startFake();
    const d = new Driver({ apiUrl: fake.apiUrl, token: 'wrong-token-value' });
    const r = await d.opened();
    assert.equal(r.open, 'error');
    assert.match(r.error, /401: Unauthorized/);
    assert.equal((await d.exited).code, 1);
    assert.equal(fake.identifies.length, 0);

    // GET /gateway/bot answered, but the gateway refuses the token: 4004.
    fake.failNext({ method: 'GET', path: '/gateway/bot' }, {
      status: 200,
      json: { url: fake.gatewayUrl, shards: 1, session_start_limit: { total: 1000, remaining: 999, reset_after: 1000, max_concurrency: 1 } },
    });
    const d2 = new Driver({ apiUrl: fake.apiUrl, token: 'wrong-token-value' });
    const r2 = await d2.opened();
    assert.equal(r2.open, 'error');
    assert.equal(r2.error, 'Authentication failed.');
    assert.equal(r2.code, 4004);
    assert.equal((await d2.exited).code, 1);
    assert.equal(fake.identifies.length, 1, 'identified once, no loop');
    await d.stop();
    await d2.stop();
  });

  test('disallowed intents end opening with 4014', async () => {
    const fake = await startFake({ allowedPrivilegedIntents: 0 });
    const d = new Driver({ apiUrl: fake.apiUrl, token: fake.token });
    const r = await d.opened();
    assert.equal(r.open, 'error');
    assert.equal(r.code, 4014);
    assert.equal(r.error, 'Disallowed intent(s).');
    assert.equal(fake.identifies.length, 1);
    await d.stop();
  });

  test('a heartbeat the server asks for is answered at once and is no zombie', async () => {
    const fake = await startFake({ heartbeatInterval: 1500 });
    const d = await openDriver(fake);
    for (let i = 0; i < 6; i++) {
      const before = fake.gatewayLog.filter((p) => p.op === 1).length;
      const at = performance.now();
      fake.requestHeartbeat();
      const beat = await waitUntil(() => fake.gatewayLog.filter((p) => p.op === 1)[before], { what: 'the requested beat' });
      assert.ok(beat.at - at < 500, 'answered without waiting for the timer');
      await sleep(700);
    }
    await sleep(2000);
    assert.equal(fake.clientCloses.length, 0, 'no false zombie');
    assert.equal(fake.connections.length, 1);
    await d.stop();
    fake.assertNoViolations();
  });

  for (const mode of ['destroy', '503']) {
    test(`backs off with jitter against a gateway that ${mode === '503' ? 'answers 503' : 'refuses connections'}`, async () => {
      const fake = await startFake();
      const d = await openDriver(fake);
      fake.refuseConnections(3, mode);
      fake.dropConnection();
      await fake.waitForResumed(30_000);
      const attempts = fake.connections.slice(1).map((c) => c.at);
      assert.equal(attempts.length, 4);
      const gaps = attempts.slice(1).map((t, i) => t - attempts[i]);
      // 1, 2, 4 s times a factor in [0.5, 1).
      assert.ok(gaps[0] >= 450 && gaps[0] < 1300, `gaps ${gaps}`);
      assert.ok(gaps[1] >= 950 && gaps[1] < 2300, `gaps ${gaps}`);
      assert.ok(gaps[2] >= 1950 && gaps[2] < 4300, `gaps ${gaps}`);
      assert.equal(resumeLines(d).length, 4, 'one log line per attempt');
      assert.equal(fake.identifies.length, 1);
      await d.stop();
    });
  }

  test('malformed frames are logged and skipped', async () => {
    const fake = await startFake();
    const d = await openDriver(fake);
    const ws = fake.currentConnection().ws;
    const before = d.stderr.length;
    for (const f of ['not json', '[]', '{"op":"x"}', '{"op":42,"d":null}',
      '{"op":0,"s":null,"t":"MESSAGE_CREATE","d":{"id":5}}',
      '{"op":0,"s":null,"t":"GUILD_MEMBER_ADD","d":"nope"}']) {
      ws.send(f);
    }
    const mid = message(fake, 'hâlâ çalışıyor');
    await d.waitFor((e) => e.id === mid);
    assert.ok(d.stderr.length - before >= 6, d.stderr.map((l) => l.line).join('\n'));
    assert.equal(d.events('MESSAGE_CREATE').length, 1);
    assert.equal(fake.clientCloses.length, 0);
    await d.stop();
  });

  test('a blocked handler does not hold up other events', async () => {
    const fake = await startFake();
    const d = await openDriver(fake);
    const block = message(fake, 'block 6');
    const lock1 = message(fake, 'lock 6');
    await d.waitFor((e) => e.id === lock1);
    await sleep(200);  // lock1's handler holds the mutex by now
    const lock2 = message(fake, 'lock 1');  // waits for lock1's mutex
    await d.waitFor((e) => e.id === lock2);
    const start = performance.now();
    const others = [];
    for (let i = 0; i < 30; i++) others.push(message(fake, `mesaj ${i}`));
    fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload(undefined, {}));
    for (const id of others) await d.waitFor((e) => e.id === id);
    await d.waitFor((e) => e.event === 'GUILD_MEMBER_ADD');
    const took = performance.now() - start;
    assert.ok(took < 3000, `other handlers waited ${took} ms`);
    assert.equal(d.events('HANDLER_DONE').length, 0, 'the blocked handlers are still running');
    const done = await d.waitFor((e) => e.event === 'HANDLER_DONE' && e.id === lock2, { timeoutMs: 15_000 });
    const lock1Done = d.lines.find((e) => e.event === 'HANDLER_DONE' && e.id === lock1);
    assert.ok(lock1Done && lock1Done.at <= done.at, 'the second lock waited for the first');
    await d.waitFor((e) => e.event === 'HANDLER_DONE' && e.id === block, { timeoutMs: 15_000 });
    await d.stop();
  });

  describe('TLS', { skip: !tlsFiles() && 'MUHAFIZ_TEST_CA/CERT/KEY not set' }, () => {
    const files = tlsFiles();
    const emptyCa = () => {
      const f = path.join(os.tmpdir(), `muhafiz-empty-ca-${process.pid}.pem`);
      fs.writeFileSync(f, '');
      return f;
    };

    test('WSS works with the test authority trusted', async () => {
      const fake = await startFake({ tls: { cert: files.certPem, key: files.keyPem } });
      assert.match(fake.gatewayUrl, /^wss:/);
      const d = await openDriver(fake, { env: { SSL_CERT_FILE: files.ca } });
      const mid = message(fake, 'şifreli');
      await d.waitFor((e) => e.id === mid);
      fake.dropConnection();
      await fake.waitForResumed(15_000);
      await d.stop();
      fake.assertNoViolations();
    });

    test('an untrusted authority is refused with a clear error', async () => {
      const fake = await startFake({ tls: { cert: files.certPem, key: files.keyPem } });
      const d = new Driver({ apiUrl: fake.apiUrl, token: fake.token, env: { SSL_CERT_FILE: emptyCa() } });
      const r = await d.opened();
      assert.equal(r.open, 'error');
      assert.match(r.error, /certificate/i);
      assert.equal(fake.connections.length, 0);
      await d.stop();
    });

    test('a gateway host name the certificate does not name is refused', async () => {
      const fake = await startFake({ tls: { cert: files.certPem, key: files.keyPem } });
      // 127.1 reaches the same server, but the certificate names only
      // 127.0.0.1 and localhost.
      fake.failNext({ method: 'GET', path: '/gateway/bot' }, {
        status: 200,
        json: { url: `wss://127.1:${fake.port}/gateway`, shards: 1, session_start_limit: { total: 1000, remaining: 999, reset_after: 1000, max_concurrency: 1 } },
      });
      const d = new Driver({ apiUrl: fake.apiUrl, token: fake.token, env: { SSL_CERT_FILE: files.ca } });
      const r = await d.opened();
      assert.equal(r.open, 'error');
      assert.match(r.error, /hostname mismatch|host/i);
      assert.equal(fake.connections.length, 0, 'nothing reached the WebSocket');
      assert.equal(fake.identifies.length, 0);
      await d.stop();
    });
  });
});
