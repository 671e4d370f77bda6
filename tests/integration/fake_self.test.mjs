// Checks of the fake Discord itself, with raw HTTP and WebSocket clients:
// rate-limit answers, body validation and multipart parsing, the gateway's
// identify/resume/replay and member chunks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startFake, sleep } from '../lib/harness.mjs';

const UA = 'DiscordBot (https://example.org/test, 1.0.0)';

function api(fake, method, path, { body, headers = {}, token = fake.token } = {}) {
  const h = { 'User-Agent': UA, Authorization: `Bot ${token}`, ...headers };
  let payload = body;
  if (body !== undefined && !(body instanceof FormData)) {
    h['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  return fetch(`${fake.apiUrl}${path}`, { method, headers: h, body: payload });
}

// A minimal gateway client: collects every frame, lets the test wait for one.
class RawGateway {
  constructor(url) {
    this.frames = [];
    this.waiters = [];
    this.ws = new WebSocket(url);
    this.closed = new Promise((resolve) => this.ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    this.ws.on('message', (data) => {
      const f = JSON.parse(data.toString());
      this.frames.push(f);
      this.waiters = this.waiters.filter((w) => !w(f));
    });
    this.ws.on('error', () => {});
  }

  next(pred, timeoutMs = 5000) {
    const found = this.frames.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('timed out waiting for a gateway frame')), timeoutMs);
      this.waiters.push((f) => {
        if (!pred(f)) return false;
        clearTimeout(t);
        resolve(f);
        return true;
      });
    });
  }

  send(obj) {
    this.ws.send(JSON.stringify(obj));
  }
}

const identify = (token, extra = {}) => ({
  op: 2,
  d: { token, intents: 34435, large_threshold: 250, properties: { os: 'linux', browser: 'test', device: 'test' }, ...extra },
});

test('rate limits: bucket and global 429s with Discord headers, and the compliance check', async () => {
  const fake = await startFake();
  try {
    const path = `/channels/${fake.ids.general}/messages`;
    // Every answer carries the bucket headers.
    const ok = await api(fake, 'GET', `/guilds/${fake.ids.guild}`);
    assert.equal(ok.status, 200);
    for (const h of ['x-ratelimit-limit', 'x-ratelimit-remaining', 'x-ratelimit-reset', 'x-ratelimit-reset-after', 'x-ratelimit-bucket']) {
      assert.ok(ok.headers.get(h), `${h} present`);
    }
    const guild = await ok.json();
    assert.equal(guild.member_count, undefined, 'Get Guild has no member_count');
    assert.equal(guild.approximate_member_count, undefined);

    fake.setBucket({ method: 'POST', path: /^\/channels\/\d+\/messages$/ }, { limit: 1, resetAfterSec: 1 });
    const first = await api(fake, 'POST', path, { body: { content: 'bir' } });
    assert.equal(first.status, 200);
    assert.equal(first.headers.get('x-ratelimit-remaining'), '0');
    await sleep(60); // the client has known for a while that the bucket is empty
    const second = await api(fake, 'POST', path, { body: { content: 'iki' } });
    assert.equal(second.status, 429);
    const body = await second.json();
    assert.equal(body.global, false);
    assert.equal(body.code, 0);
    assert.ok(typeof body.retry_after === 'number' && body.retry_after > 0 && body.retry_after <= 1);
    assert.equal(second.headers.get('x-ratelimit-scope'), 'user');
    assert.ok(Number(second.headers.get('retry-after')) >= 1);
    // Both requests after the first broke a known limit.
    assert.equal(fake.rateLimitViolations().length, 1);
    // Another channel is another bucket counter (major parameter).
    assert.equal((await api(fake, 'POST', `/channels/${fake.ids.log}/messages`, { body: { content: 'log' } })).status, 200);
    await sleep(1050);
    assert.equal((await api(fake, 'POST', path, { body: { content: 'üç' } })).status, 200);

    // A scripted 429 carries Discord's headers and opens a retry window too.
    fake.failNext({ method: 'GET', path: `/users/${fake.ids.owner}` }, { status: 429, json: { message: 'You are being rate limited.', retry_after: 5, global: false, code: 0 } });
    const scripted = await api(fake, 'GET', `/users/${fake.ids.owner}`);
    assert.equal(scripted.status, 429);
    assert.equal(scripted.headers.get('retry-after'), '5');
    await sleep(60);
    assert.equal((await api(fake, 'GET', `/users/${fake.ids.staff}`)).status, 200);
    assert.equal(fake.rateLimitViolations().length, 2, 'the request inside the 5 s window is reported');

    fake.clearBuckets();
    fake.setGlobalLimit(2);
    const answers = [];
    for (let i = 0; i < 3; i++) answers.push(await api(fake, 'GET', `/users/${fake.ids.member}`));
    assert.deepEqual(answers.map((r) => r.status), [200, 200, 429]);
    const g = await answers[2].json();
    assert.equal(g.global, true);
    assert.equal(answers[2].headers.get('x-ratelimit-global'), 'true');
    assert.equal(answers[2].headers.get('x-ratelimit-scope'), 'global');
    assert.equal(fake.rateLimited.length, 3);
  } finally {
    await fake.close();
  }
});

test('REST answers: multipart upload, validation errors, unknown ids, auth', async () => {
  const fake = await startFake();
  try {
    const form = new FormData();
    form.append('payload_json', JSON.stringify({ content: 'Talep dökümü', attachments: [{ id: 0, filename: 'talep-42.html' }], allowed_mentions: { parse: [] } }));
    form.append('files[0]', new Blob(['<html>döküm</html>'], { type: 'text/html' }), 'talep-42.html');
    const up = await api(fake, 'POST', `/channels/${fake.ids.transcripts}/messages`, { body: form });
    assert.equal(up.status, 200);
    const msg = await up.json();
    assert.equal(msg.attachments[0].filename, 'talep-42.html');
    assert.equal(msg.attachments[0].size, Buffer.byteLength('<html>döküm</html>'));
    const req = fake.requests.at(-1);
    assert.equal(req.multipart[1].name, 'files[0]');
    assert.equal(req.multipart[1].data.toString(), '<html>döküm</html>');
    assert.equal(req.json.content, 'Talep dökümü');
    // The stored file is served where the attachment URL points.
    assert.equal(await (await fetch(msg.attachments[0].url)).text(), '<html>döküm</html>');
    fake.assertNoViolations();

    // Messages that would ping whatever their text mentions are answered as
    // Discord answers them, and recorded.
    const pings = [
      ['POST', `/channels/${fake.ids.general}/messages`, { content: '@everyone' }],
      ['POST', `/channels/${fake.ids.general}/messages`, { content: '@everyone', allowed_mentions: { parse: ['everyone'] } }],
    ];
    for (const [method, path, body] of pings) assert.equal((await api(fake, method, path, { body })).status, 200);
    assert.deepEqual(fake.violations.map((v) => v.kind), ['mentions', 'mentions']);
    fake.violations.length = 0;

    // A body the OpenAPI document rejects: 400 50035 with an error tree, recorded.
    const bad = await api(fake, 'POST', `/channels/${fake.ids.general}/messages`, { body: { content: 'x', embeds: [{ color: 'kırmızı' }] } });
    assert.equal(bad.status, 400);
    const badBody = await bad.json();
    assert.equal(badBody.code, 50035);
    assert.ok(badBody.errors.embeds['0'].color._errors.length);
    assert.equal(fake.violations.length, 1);
    assert.throws(() => fake.assertNoViolations(), /violation/);
    fake.violations.length = 0;

    const cases = [
      ['DELETE', `/channels/${fake.ids.general}/messages/1234`, 404, 10008],
      ['GET', `/channels/1234/messages?limit=5`, 404, 10003],
      ['GET', `/guilds/1234`, 404, 10004],
      ['GET', `/guilds/${fake.ids.guild}/members/1234`, 404, 10007],
      ['GET', `/users/1234`, 404, 10013],
      ['PUT', `/guilds/${fake.ids.guild}/members/${fake.ids.member}/roles/1234`, 404, 10011],
      ['PATCH', `/guilds/${fake.ids.guild}/members/${fake.ids.owner}`, 403, 50013, { communication_disabled_until: new Date(Date.now() + 60_000).toISOString() }],
      ['POST', `/interactions/1234/abc/callback`, 404, 10062, { type: 6 }],
    ];
    for (const [method, path, status, code, body] of cases) {
      const r = await api(fake, method, path, { body });
      assert.equal(r.status, status, `${method} ${path}`);
      assert.equal((await r.json()).code, code, `${method} ${path}`);
    }
    const unauth = await api(fake, 'GET', `/users/${fake.ids.member}`, { token: 'wrong' });
    assert.equal(unauth.status, 401);
    assert.deepEqual(await unauth.json(), { message: '401: Unauthorized', code: 0 });
    fake.assertNoViolations();

    // Interaction callbacks: the first answer 204, a second one 40060.
    const it = fake.sendInteraction({ customId: 'ticket_open' });
    const cb = (b) => api(fake, 'POST', `/interactions/${it.id}/${it.token}/callback`, { body: b });
    assert.equal((await cb({ type: 6 })).status, 204);
    const again = await cb({ type: 6 });
    assert.equal(again.status, 400);
    assert.equal((await again.json()).code, 40060);
  } finally {
    await fake.close();
  }
});

test('gateway: identify, missed events replayed on resume, invalid resume, member chunks, bad token', async () => {
  const fake = await startFake({ extraMembers: 1500, heartbeatInterval: 1000 });
  try {
    const g1 = new RawGateway(`${fake.gatewayUrl}?v=9&encoding=json`);
    const hello = await g1.next((f) => f.op === 10);
    assert.equal(hello.d.heartbeat_interval, 1000);
    g1.send(identify(fake.token));
    const ready = await g1.next((f) => f.t === 'READY');
    const gc = await g1.next((f) => f.t === 'GUILD_CREATE');
    assert.equal(ready.s, 1);
    assert.equal(gc.d.member_count, fake.model.memberCount());
    assert.deepEqual(gc.d.members.map((m) => m.user.id), [fake.ids.botUser]);
    g1.send({ op: 1, d: 2 });
    await g1.next((f) => f.op === 11);

    g1.send({ op: 8, d: { guild_id: fake.ids.guild, query: '', limit: 0 } });
    const chunk = await g1.next((f) => f.t === 'GUILD_MEMBERS_CHUNK' && f.d.chunk_index === 1);
    assert.equal(chunk.d.chunk_count, 2);
    const total = g1.frames.filter((f) => f.t === 'GUILD_MEMBERS_CHUNK').reduce((n, f) => n + f.d.members.length, 0);
    assert.equal(total, fake.model.memberCount());

    const live = fake.sendMessage({ content: 'canlı' });
    const lastSeen = (await g1.next((f) => f.t === 'MESSAGE_CREATE' && f.d.id === live.id)).s;
    fake.dropConnection();
    await g1.closed;
    const missed = [fake.sendMessage({ content: 'kaçan 1' }), fake.sendMessage({ content: 'kaçan 2' })];

    const g2 = new RawGateway(`${ready.d.resume_gateway_url}?v=9&encoding=json`);
    await g2.next((f) => f.op === 10);
    g2.send({ op: 6, d: { token: fake.token, session_id: ready.d.session_id, seq: lastSeen } });
    await g2.next((f) => f.t === 'RESUMED');
    const replayed = g2.frames.filter((f) => f.op === 0 && f.t === 'MESSAGE_CREATE').map((f) => f.d.id);
    assert.deepEqual(replayed, missed.map((m) => m.id));
    assert.deepEqual(g2.frames.filter((f) => f.op === 0).map((f) => f.s), [lastSeen + 1, lastSeen + 2, lastSeen + 3]);
    // A server op 1 asks for a beat; it is acknowledged like any beat.
    fake.requestHeartbeat();
    await g2.next((f) => f.op === 1);
    g2.send({ op: 1, d: lastSeen + 3 });
    await g2.next((f) => f.op === 11);
    g2.ws.close(1000);
    const closed = await fake.waitForClientClose();
    assert.equal(closed.code, 1000);

    // The session ended with 1000: resuming it fails with op 9 false.
    const g3 = new RawGateway(`${fake.gatewayUrl}?v=9&encoding=json`);
    await g3.next((f) => f.op === 10);
    g3.send({ op: 6, d: { token: fake.token, session_id: ready.d.session_id, seq: lastSeen + 3 } });
    const inv = await g3.next((f) => f.op === 9);
    assert.equal(inv.d, false);
    g3.ws.close(4000);

    const g4 = new RawGateway(`${fake.gatewayUrl}?v=9&encoding=json`);
    await g4.next((f) => f.op === 10);
    g4.send(identify('yanlis-token'));
    assert.deepEqual(await g4.closed, { code: 4004, reason: 'Authentication failed.' });
    fake.assertNoViolations();
  } finally {
    await fake.close();
  }
});
