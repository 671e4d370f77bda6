// The HTTP API client (discord::Rest) against the fake Discord, through the
// driver program build/rest_driver: every route, rate limits measured at the
// fake, retries, multipart uploads, keep-alive and TLS verification.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after } from 'node:test';

import { startFake, botBinary, tlsFiles } from '../lib/harness.mjs';

const DRIVER = path.join(path.dirname(botBinary()), 'rest_driver');
const drivers = new Set();
after(() => {
  for (const d of drivers) d.kill();
});

// Starts the driver for `apiUrl`. `env` entries set to undefined are removed.
function startDriver(apiUrl, { token = 'test-token', env = {} } = {}) {
  const childEnv = { ...process.env, ...env };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete childEnv[k];
  const child = spawn(DRIVER, [], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiting = new Map();
  const stderr = [];
  child.stderr.on('data', (b) => stderr.push(b.toString()));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    const msg = JSON.parse(line);
    const w = waiting.get(msg.id);
    if (w) {
      waiting.delete(msg.id);
      w(msg);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stdin.write(JSON.stringify({ api_url: apiUrl, token, user_agent: 'DiscordBot (https://example.org/muhafiz, 1.0.0)' }) + '\n');
  let next = 0;
  const d = {
    lines,
    stderr,
    call(cmd) {
      const id = ++next;
      const p = new Promise((resolve, reject) => {
        waiting.set(id, resolve);
        exited.then(({ code, signal }) => reject(new Error(`rest_driver exited (${code ?? signal}): ${stderr.join('')}`)));
      });
      child.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
      return p;
    },
    async parallel(calls) {
      return (await d.call({ op: 'parallel', calls })).results;
    },
    kill() {
      child.kill();
    },
  };
  drivers.add(d);
  return d;
}

function ok(answer) {
  assert.equal(answer.ok, true, `call failed: ${JSON.stringify(answer)}`);
  return answer.result;
}

// `toleranceMs`: how long after a 429 left the fake a request may still
// arrive because it was already on its way (see rateLimitViolations).
function noViolations(fake, toleranceMs) {
  fake.assertNoViolations();
  const late = fake.rateLimitViolations(toleranceMs === undefined ? undefined : { toleranceMs });
  assert.deepEqual(late.map((v) => `${v.request.method} ${v.request.path} at ${v.request.at.toFixed(1)}: ${v.reason}`), []);
}

const messagesOf = (fake, channel) => (r) => r.method === 'POST' && r.path === `/channels/${channel}/messages`;

describe('REST client against the fake Discord', { concurrency: true }, () => {
  test('every route: headers, bodies, queries, answers and errors', async () => {
    const fake = await startFake();
    const d = startDriver(fake.apiUrl);
    const { guild, general, member, autoRole, staffRole1, ticketCategory, botUser } = fake.ids;

    const gw = ok(await d.call({ op: 'GetGatewayBot' }));
    assert.ok(gw.url.startsWith('ws'), gw.url);

    const msg = ok(await d.call({
      op: 'CreateMessage', channel_id: general, content: 'Yeni destek talebi',
      embeds: [{ title: 'Talep #42', description: 'Kullanıcı: <@777>', color: 0xff0000, timestamp: '2026-01-05T10:21:33+03:00',
        thumbnail_url: 'https://cdn.discordapp.com/embed/avatars/0.png', author_name: 'Destek', footer_text: 'Moderasyon',
        fields: [{ name: 'Durum', value: 'Açık', inline: true }] }],
      components: [{ buttons: [{ label: 'Talep aç', style: 3, emoji_name: '🎫', custom_id: 'ticket_open' },
        { label: 'Kapat', style: 4, custom_id: 'ticket_close' }] }],
    }));
    assert.equal(msg.channel_id, general);
    assert.equal(msg.content, 'Yeni destek talebi');
    const post = fake.requests.find(messagesOf(fake, general));
    assert.equal(post.headers.authorization, 'Bot test-token');
    assert.equal(post.headers['user-agent'], 'DiscordBot (https://example.org/muhafiz, 1.0.0)');
    assert.match(post.headers['content-type'], /^application\/json/);
    assert.equal(post.json.embeds[0].type, 'rich');
    assert.deepEqual(post.json.components[0].components[0],
      { type: 2, style: 3, label: 'Talep aç', emoji: { name: '🎫' }, custom_id: 'ticket_open' });

    const list = ok(await d.call({ op: 'GetChannelMessages', channel_id: general, limit: 5 }));
    assert.ok(list.some((m) => m.id === msg.id));
    assert.deepEqual(fake.requests.at(-1).query, { limit: '5' });

    ok(await d.call({ op: 'DeleteMessage', channel_id: general, message_id: msg.id }));
    const gone = await d.call({ op: 'DeleteMessage', channel_id: general, message_id: msg.id });
    assert.equal(gone.ok, false);
    assert.equal(gone.kind, 'remote');
    assert.equal(gone.http_status, 404);
    assert.equal(gone.code, 10008);
    assert.match(gone.error, /^HTTP 404 Not Found, \{.*"Unknown Message".*10008\}$/);

    const until = new Date(Date.now() + 30 * 60_000).toISOString();
    ok(await d.call({ op: 'TimeoutGuildMember', guild_id: guild, user_id: member, until }));
    assert.deepEqual(fake.requests.at(-1).json, { communication_disabled_until: until });
    ok(await d.call({ op: 'AddGuildMemberRole', guild_id: guild, user_id: member, role_id: autoRole }));
    assert.equal(fake.requests.at(-1).method, 'PUT');

    const g = ok(await d.call({ op: 'GetGuild', guild_id: guild, with_counts: true }));
    assert.equal(g.id, guild);
    assert.ok(g.approximate_member_count > 0);
    assert.deepEqual(fake.requests.at(-1).query, { with_counts: 'true' });
    ok(await d.call({ op: 'GetGuild', guild_id: guild }));
    assert.deepEqual(fake.requests.at(-1).query, {});

    const roles = ok(await d.call({ op: 'GetGuildRoles', guild_id: guild }));
    assert.ok(roles.some((r) => r.id === staffRole1));
    const m = ok(await d.call({ op: 'GetGuildMember', guild_id: guild, user_id: member }));
    assert.equal(m.user.id, member);
    assert.ok(m.roles.includes(autoRole));
    assert.equal(ok(await d.call({ op: 'GetUser', user_id: botUser })).id, botUser);

    const ch = ok(await d.call({
      op: 'CreateGuildChannel', guild_id: guild, name: 'destek-ayse', type: 0, parent_id: ticketCategory,
      permission_overwrites: [{ id: guild, type: 0, deny: '1024' }, { id: member, type: 1, allow: '117760' }],
    }));
    assert.equal(ch.parent_id, ticketCategory);
    assert.deepEqual(fake.requests.at(-1).json.permission_overwrites,
      [{ id: guild, type: 0, allow: '0', deny: '1024' }, { id: member, type: 1, allow: '117760', deny: '0' }]);
    ok(await d.call({ op: 'DeleteChannel', channel_id: ch.id }));

    const it = fake.sendInteraction({ customId: 'ticket_sales' });
    ok(await d.call({ op: 'CreateInteractionResponse', interaction_id: it.id, token: it.token, type: 4, content: 'Talebin açıldı', flags: 64 }));
    assert.deepEqual(fake.requests.at(-1).json,
      { type: 4, data: { content: 'Talebin açıldı', flags: 64, allowed_mentions: { parse: [] } } });
    const late = await d.call({ op: 'CreateInteractionResponse', interaction_id: it.id, token: 'wrong', type: 4, content: 'x' });
    assert.equal(late.code, 10062);
    assert.ok(!late.error.includes(it.token));

    const unknown = await d.call({ op: 'GetChannelMessages', channel_id: '1', limit: 1 });
    assert.equal(unknown.http_status, 404);
    assert.equal(unknown.code, 10003);

    // Invalid UTF-8 never fails the encoding: the bad bytes arrive as U+FFFD.
    const raw = Buffer.concat([Buffer.from('merhaba '), Buffer.from([0xff, 0xc3]), Buffer.from(' dünya')]);
    ok(await d.call({ op: 'CreateMessage', channel_id: general, content_b64: raw.toString('base64') }));
    assert.equal(fake.requests.at(-1).json.content, 'merhaba \ufffd\ufffd dünya');

    noViolations(fake);
  });

  test('outside input cannot change the path', async () => {
    const fake = await startFake();
    const d = startDriver(fake.apiUrl);
    // An ID is a number: text that is none never reaches a path.
    const traversal = `../guilds/${fake.ids.guild}/roles?x=`;
    const sent = fake.requests.length;
    const r = await d.call({ op: 'GetChannelMessages', channel_id: traversal, limit: 1 });
    assert.equal(r.kind, 'invalid_argument', JSON.stringify(r));
    assert.equal(fake.requests.length, sent, 'text that is no ID must not be sent');
    // Texts that do go into a path (tokens) are one percent-encoded segment.
    const t = await d.call({ op: 'CreateInteractionResponse', interaction_id: '1', token: traversal, type: 4, content: 'x' });
    assert.equal(t.ok, false);
    const req = fake.requests.at(-1);
    assert.equal(req.rawPath, `/api/v9/interactions/1/..%2Fguilds%2F${fake.ids.guild}%2Froles%3Fx%3D/callback`);
    for (const bad of ['', '..', '.']) {
      const before = fake.requests.length;
      const refused = await d.call({ op: 'DeleteChannel', channel_id: bad });
      assert.equal(refused.kind, 'invalid_argument', JSON.stringify(refused));
      assert.equal(fake.requests.length, before, 'a refused ID must not be sent');
    }
  });

  test('a learned bucket is never overrun; major parameters are kept apart', async () => {
    const fake = await startFake();
    fake.setBucket({ method: 'POST', path: /^\/channels\/\d+\/messages$/ }, { limit: 2, resetAfterSec: 1 });
    const d = startDriver(fake.apiUrl);
    const { general, log } = fake.ids;
    const calls = [];
    for (let i = 0; i < 6; i++) calls.push({ op: 'CreateMessage', channel_id: general, content: `genel ${i}` });
    for (let i = 0; i < 2; i++) calls.push({ op: 'CreateMessage', channel_id: log, content: `log ${i}` });
    const results = await d.parallel(calls);
    results.forEach(ok);
    assert.deepEqual(fake.rateLimited, [], 'no 429 once the bucket is known');
    noViolations(fake);
    const g = fake.requestsMatching(messagesOf(fake, general));
    assert.equal(g.length, 6);
    // Six requests at two per second: the last one starts the third window.
    assert.ok(g[5].at - g[0].at >= 1900, `six requests in ${g[5].at - g[0].at} ms`);
    // The log channel's bucket did not wait for the general channel's reset.
    const l = fake.requestsMatching(messagesOf(fake, log));
    assert.ok(l[1].at - g[0].at < 900, `log channel waited ${l[1].at - g[0].at} ms`);
  });

  test('429 retry_after is waited out, for the bucket and globally', async () => {
    const fake = await startFake();
    const d = startDriver(fake.apiUrl);
    const { member, guild, general } = fake.ids;

    fake.failNext({ method: 'GET', path: `/users/${member}` }, {
      status: 429, json: { message: 'You are being rate limited.', retry_after: 0.6, global: false },
      headers: { 'Retry-After': '1', 'X-RateLimit-Scope': 'user' },
    });
    ok(await d.call({ op: 'GetUser', user_id: member }));
    const tries = fake.requestsMatching((r) => r.path === `/users/${member}`);
    assert.equal(tries.length, 2);
    assert.ok(tries[1].at - tries[0].sentAt >= 595, `retried after ${tries[1].at - tries[0].sentAt} ms`);

    // A global 429 holds every request, not only the one that got it.
    fake.failNext({ method: 'GET', path: `/guilds/${guild}/roles` }, {
      status: 429, json: { message: 'You are being rate limited.', retry_after: 1.0, global: true },
      headers: { 'Retry-After': '1', 'X-RateLimit-Global': 'true', 'X-RateLimit-Scope': 'global' },
    });
    const results = await d.parallel([
      { op: 'GetGuildRoles', guild_id: guild },
      { op: 'GetGuild', guild_id: guild, delay_ms: 300 },
      { op: 'GetChannelMessages', channel_id: general, limit: 1, delay_ms: 500 },
      { op: 'GetUser', user_id: member, delay_ms: 700 },
    ]);
    results.forEach(ok);
    const limited = fake.rateLimited.find((l) => l.global);
    assert.ok(limited);
    const after429 = fake.requests.filter((r) => r.at > limited.at);
    assert.equal(after429.length, 4);
    for (const r of after429) {
      assert.ok(r.at >= limited.sentAt + 995, `${r.method} ${r.path} sent ${r.at - limited.sentAt} ms after the global 429`);
    }
    noViolations(fake);
  });

  test('the fake\'s global limit is kept by concurrent requests', async () => {
    const fake = await startFake();
    fake.setGlobalLimit(5);
    const d = startDriver(fake.apiUrl);
    const calls = [];
    for (let i = 0; i < 12; i++) calls.push({ op: 'GetUser', user_id: fake.ids.member });
    (await d.parallel(calls)).forEach(ok);
    assert.ok(fake.rateLimited.some((l) => l.global));
    assert.ok(fake.rateLimited.length < 12, `${fake.rateLimited.length} answers of 429 for 12 requests`);
    // Requests let go together (at the start, and again when a global pause
    // ends) are on the wire together, and the fake reads them one after
    // another: on a busy machine it reads some of them tens, at times over
    // a hundred, milliseconds after it answered 429 to the first. Those were
    // sent before the client could know; what must not happen is a request
    // well inside the pause.
    // (The exact sharing of a global pause is measured in the test above.)
    noViolations(fake, 300);
  });

  test('a refused token stops the requests instead of hammering', async () => {
    const fake = await startFake();
    const secret = 'not-the-token-' + crypto.randomBytes(8).toString('hex');
    const d = startDriver(fake.apiUrl, { token: secret });
    const first = await d.call({ op: 'GetGatewayBot' });
    assert.equal(first.http_status, 401);
    assert.match(first.error, /^HTTP 401 Unauthorized, /);
    const more = await d.parallel([0, 1, 2, 3, 4].map(() => ({ op: 'CreateMessage', channel_id: fake.ids.general, content: 'x' })));
    for (const r of more) assert.equal(r.http_status, 401);
    assert.equal(fake.requests.length, 1, 'requests were sent after the token was refused');
    assert.ok(!d.lines.join('\n').includes(secret), 'the token appeared in the output');
  });

  test('5xx and network failures are retried only where that cannot duplicate an effect', async () => {
    const fake = await startFake();
    const d = startDriver(fake.apiUrl);
    const { guild, member, general, autoRole } = fake.ids;
    const count = (pred) => fake.requestsMatching(pred).length;

    fake.failNext({ method: 'GET', path: `/users/${member}` }, { status: 502 });
    ok(await d.call({ op: 'GetUser', user_id: member }));
    assert.equal(count((r) => r.path === `/users/${member}`), 2);

    fake.failNext({ method: 'PUT', path: /\/roles\// }, { status: 503 });
    ok(await d.call({ op: 'AddGuildMemberRole', guild_id: guild, user_id: member, role_id: autoRole }));
    assert.equal(count((r) => r.method === 'PUT'), 2);

    fake.failNext({ method: 'PATCH', path: `/guilds/${guild}/members/${member}` }, { drop: true });
    ok(await d.call({ op: 'TimeoutGuildMember', guild_id: guild, user_id: member, until: new Date(Date.now() + 60_000).toISOString() }));
    assert.equal(count((r) => r.method === 'PATCH'), 2);

    fake.failNext({ method: 'POST', path: `/channels/${general}/messages` }, { status: 500 });
    const p500 = await d.call({ op: 'CreateMessage', channel_id: general, content: 'bir kez' });
    assert.equal(p500.http_status, 500);
    assert.equal(count(messagesOf(fake, general)), 1);

    fake.failNext({ method: 'POST', path: `/channels/${general}/messages` }, { dropAfterApply: true });
    const dropped = await d.call({ op: 'CreateMessage', channel_id: general, content: 'yine bir kez' });
    assert.equal(dropped.ok, false);
    assert.equal(dropped.kind, 'io', JSON.stringify(dropped));
    assert.equal(count(messagesOf(fake, general)), 2, 'a POST that may have reached the server was sent again');

    // Retries are bounded: four attempts, then the last answer.
    fake.failNext({ method: 'GET', path: `/guilds/${guild}/roles` }, { status: 502, times: 10 });
    const down = await d.call({ op: 'GetGuildRoles', guild_id: guild });
    assert.equal(down.http_status, 502);
    assert.equal(count((r) => r.path === `/guilds/${guild}/roles`), 4);
    fake.clearFailures();
  });

  test('an unreachable server gives an error naming the call and the step', async () => {
    const fake = await startFake();
    const { apiUrl, port } = fake;
    await fake.close();
    const d = startDriver(apiUrl);
    const r = await d.call({ op: 'CreateMessage', channel_id: '123', content: 'x' });
    assert.equal(r.kind, 'io');
    assert.equal(r.error, `POST /channels/123/messages: connect to 127.0.0.1:${port}: Connection refused`);
    // Nothing was sent, so even a POST was tried again (with back-off) before giving up.
    assert.ok(r.ms >= 1500, `gave up after ${r.ms} ms`);
  });

  test('keep-alive connections are reused and replaced when the server closed them', async () => {
    const fake = await startFake();
    let connections = 0;
    fake.server.on('connection', () => connections++);
    const d = startDriver(fake.apiUrl);
    for (let i = 0; i < 10; i++) ok(await d.call({ op: 'GetUser', user_id: fake.ids.member }));
    assert.equal(connections, 1);
    // The server drops its idle connections: the next POST goes out once, on a new one.
    for (const s of fake.sockets) s.destroy();
    await new Promise((r) => setTimeout(r, 50));
    ok(await d.call({ op: 'CreateMessage', channel_id: fake.ids.general, content: 'yeni bağlantı' }));
    assert.equal(connections, 2);
    assert.equal(fake.requestsMatching(messagesOf(fake, fake.ids.general)).length, 1);
  });

  test('multipart upload arrives intact', async () => {
    const fake = await startFake();
    const d = startDriver(fake.apiUrl);
    const data = Buffer.concat([Buffer.from('<html><body>Talep dökümü\r\n--boundary?\r\n'), crypto.randomBytes(200_000), Buffer.from('</body></html>')]);
    const msg = ok(await d.call({
      op: 'CreateMessage', channel_id: fake.ids.transcripts,
      embeds: [{ title: 'Talep #42 kapandı', color: 0x00ff00 }],
      file: { filename: 'ticket-42.html', content_type: 'text/html', data_b64: data.toString('base64') },
    }));
    assert.ok(msg.id);
    const req = fake.requests.at(-1);
    assert.match(req.headers['content-type'], /^multipart\/form-data; boundary=/);
    assert.deepEqual(req.multipart.map((p) => p.name), ['payload_json', 'files[0]']);
    const [payload, file] = req.multipart;
    assert.equal(payload.contentType, 'application/json');
    assert.deepEqual(payload.json, {
      embeds: [{ type: 'rich', title: 'Talep #42 kapandı', color: 0x00ff00 }],
      attachments: [{ id: '0', filename: 'ticket-42.html' }],
      allowed_mentions: { parse: [] },
    });
    assert.equal(file.filename, 'ticket-42.html');
    assert.equal(file.contentType, 'text/html');
    assert.ok(file.data.equals(data), 'the file arrived changed');
    noViolations(fake);
  });
});

describe('REST client over TLS', { concurrency: true, skip: tlsFiles() ? false : 'MUHAFIZ_TEST_CA/CERT/KEY not set' }, () => {
  const tls = tlsFiles();
  const untrusted = { SSL_CERT_FILE: undefined, SSL_CERT_DIR: undefined };

  test('works when the test authority is trusted, by address and by name', async () => {
    for (const hostname of ['127.0.0.1', 'localhost']) {
      const fake = await startFake({ tls: { cert: tls.certPem, key: tls.keyPem, hostname } });
      assert.ok(fake.apiUrl.startsWith(`https://${hostname}:`));
      const d = startDriver(fake.apiUrl, { env: { ...untrusted, SSL_CERT_FILE: tls.ca } });
      ok(await d.call({ op: 'GetGatewayBot' }));
      ok(await d.call({ op: 'CreateMessage', channel_id: fake.ids.general, content: 'TLS üzerinden' }));
      assert.equal(fake.requests.length, 2);
      noViolations(fake);
    }
  });

  test('refuses a server whose authority is not trusted', async () => {
    const fake = await startFake({ tls: { cert: tls.certPem, key: tls.keyPem } });
    const d = startDriver(fake.apiUrl, { env: untrusted });
    const r = await d.call({ op: 'GetGatewayBot' });
    assert.equal(r.ok, false);
    assert.equal(r.kind, 'io');
    assert.match(r.error, new RegExp(`TLS handshake with 127\\.0\\.0\\.1:${fake.port}: certificate verify failed.*(local issuer|self.signed)`));
    assert.equal(fake.requests.length, 0);
  });

  test('refuses a certificate for another address', async () => {
    // Listens on 127.0.0.2 with the certificate for 127.0.0.1 and localhost.
    const fake = await startFake({ tls: { cert: tls.certPem, key: tls.keyPem }, host: '127.0.0.2' });
    const d = startDriver(fake.apiUrl, { env: { ...untrusted, SSL_CERT_FILE: tls.ca } });
    const r = await d.call({ op: 'GetGatewayBot' });
    assert.equal(r.ok, false);
    assert.match(r.error, /TLS handshake with 127\.0\.0\.2:\d+: certificate verify failed: IP address mismatch/);
    assert.equal(fake.requests.length, 0);
  });

  test('refuses a trusted certificate for another host name', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'muhafiz-tls-'));
    try {
      const key = path.join(dir, 'key.pem');
      const cert = path.join(dir, 'cert.pem');
      execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
        '-subj', '/CN=other.example', '-addext', 'subjectAltName=DNS:other.example', '-addext', 'basicConstraints=critical,CA:TRUE'],
      { stdio: 'ignore' });
      const fake = await startFake({ tls: { cert: fs.readFileSync(cert), key: fs.readFileSync(key), hostname: 'localhost' } });
      const d = startDriver(fake.apiUrl, { env: { ...untrusted, SSL_CERT_FILE: cert } });
      const r = await d.call({ op: 'GetGatewayBot' });
      assert.equal(r.ok, false);
      assert.match(r.error, /TLS handshake with localhost:\d+: certificate verify failed: hostname mismatch/);
      assert.equal(fake.requests.length, 0);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
