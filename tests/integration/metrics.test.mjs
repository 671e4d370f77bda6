// /metrics and /healthz of a running bot ("metricsAddress"): health before
// READY, after it and while the gateway reconnects; counters checked
// against what the fake saw; the responder's refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { setup, waitFor, deletesOf, postsTo } from './bot_support.mjs';
import { READY_LINE } from '../lib/harness.mjs';

const DELETE_ROUTE = 'DELETE /channels/{channel_id}/messages/{message_id}';
const POST_ROUTE = 'POST /channels/{channel_id}/messages';

async function get(base, path, init) {
  const res = await fetch(base + path, init);
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

// The samples of a Prometheus text: "name{labels}" -> value.
function samples(text) {
  const out = new Map();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    out.set(line.slice(0, at), Number(line.slice(at + 1)));
  }
  return out;
}

async function metrics(base) {
  const r = await get(base, '/metrics');
  assert.equal(r.status, 200);
  assert.equal(r.type, 'text/plain; version=0.0.4; charset=utf-8');
  return samples(r.text);
}

// Sends raw bytes, resolves with everything the server answered once it
// closed the connection.
function raw(base, bytes) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), hostname, () => { if (bytes) s.write(bytes); });
    let got = '';
    s.setEncoding('utf8');
    s.on('data', (d) => { got += d; });
    s.on('close', () => resolve(got));
    s.on('error', reject);
    s.setTimeout(20_000, () => { s.destroy(); reject(new Error('the server kept the connection')); });
  });
}

// Holds the fake's answer to the next IDENTIFY or RESUME until released.
function hold(fake, method) {
  const original = fake[method];
  let release;
  const held = new Promise((resolve) => {
    fake[method] = (c, p) => {
      fake[method] = original;
      release = () => original.call(fake, c, p);
      resolve();
    };
  });
  return { held, release: () => release() };
}

test('health follows the session; counters match what the fake saw', async (t) => {
  let identify;
  const { fake, bot } = await setup(t, {
    badWords: ['kötü'],
    waitReady: false,
    // Called just before the bot starts: its IDENTIFY waits for release.
    config: (f) => {
      identify = hold(f, 'onIdentify');
      return { metricsAddress: '127.0.0.1:0', antiSpamEnabled: true, maxMentions: 2 };
    },
  });
  const line = await bot.waitForLine(/Metrikler http:\/\/\S+\/metrics adresinde/, { stream: 'stderr' });
  const base = /http:\/\/\S+(?=\/metrics)/.exec(line)[0];
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);

  // Before READY: not healthy, but the metrics answer.
  await identify.held;
  const early = await get(base, '/healthz');
  assert.equal(early.status, 503);
  assert.equal(early.text, 'unavailable\n');
  const before = await metrics(base);
  assert.equal(before.get('muhafiz_gateway_up'), 0);
  assert.equal(before.get('muhafiz_gateway_sessions_total'), 0);
  identify.release();
  await bot.waitForLine(READY_LINE, { stream: 'stdout', timeoutMs: 30_000 });
  await waitFor(async () => (await get(base, '/healthz')).status === 200, { what: '/healthz 200 after READY' });
  assert.equal((await get(base, '/healthz')).text, 'ok\n');

  // Two bad words, one mention spam, one clean message.
  const ch = fake.ids.general;
  const sent = [
    fake.sendMessage({ authorId: fake.ids.member, channelId: ch, content: 'bu kötü bir söz' }),
    fake.sendMessage({ authorId: fake.ids.member, channelId: ch, content: 'yine KÖTÜ' }),
    fake.sendMessage({ authorId: fake.ids.staff, channelId: ch, content: 'selam', mentions: [fake.ids.owner, fake.ids.member, fake.ids.exempt] }),
    fake.sendMessage({ authorId: fake.ids.owner, channelId: ch, content: 'temiz bir mesaj' }),
  ];
  await waitFor(() => sent.slice(0, 3).every((m) => deletesOf(fake, ch, m.id).some((r) => r.done)), { what: 'three deletes' });
  // Both warnings posted, and the mention spam's log embed.
  await waitFor(() => postsTo(fake, ch).filter((r) => r.done).length === 2, { what: 'two warnings' });
  await waitFor(() => postsTo(fake, fake.ids.log).filter((r) => r.done).length === 1, { what: 'the spam log' });

  // Every MESSAGE_CREATE the fake dispatched (the bot's own posts echo
  // back as well) has been counted.
  const dispatched = (type) => fake.dispatched.filter((d) => d.t === type).length;
  const m = await waitFor(async () => {
    const s = await metrics(base);
    return s.get('muhafiz_moderation_reaction_seconds_count') === 3 &&
      s.get('muhafiz_gateway_events_total{type="MESSAGE_CREATE"}') === dispatched('MESSAGE_CREATE') && s;
  }, { what: 'three reaction times and every MESSAGE_CREATE' });
  assert.ok(dispatched('MESSAGE_CREATE') >= 4);
  assert.equal(m.get('muhafiz_messages_moderated_total{reason="bad_word"}'), 2);
  assert.equal(m.get('muhafiz_messages_deleted_total{reason="bad_word"}'), 2);
  assert.equal(m.get('muhafiz_messages_moderated_total{reason="spam_mentions"}'), 1);
  assert.equal(m.get('muhafiz_messages_deleted_total{reason="spam_burst"}'), 0);
  assert.equal(m.get('muhafiz_gateway_events_total{type="READY"}'), 1);
  assert.equal(m.get('muhafiz_gateway_events_total{type="GUILD_CREATE"}'), 1);
  assert.equal(m.get('muhafiz_gateway_sessions_total'), 1);
  assert.equal(m.get('muhafiz_gateway_up'), 1);
  assert.equal(m.get('muhafiz_moderation_reaction_seconds_bucket{le="+Inf"}'), 3);
  assert.ok(m.get('muhafiz_moderation_reaction_seconds_sum') > 0);
  assert.ok(m.get('muhafiz_moderation_reaction_seconds_sum') < 30);
  // Requests by route and status, as the fake answered them. The bot
  // counts an answer once it has read it, a moment after the fake sent it
  // (and the warnings' own deletes may come meanwhile): the two agree once
  // nothing is in flight.
  const answered = (method, re) => fake.requests.filter((r) => r.done && r.method === method && re.test(r.path)).length;
  await waitFor(async () => {
    const s = await metrics(base);
    return s.get(`muhafiz_discord_requests_total{route="${DELETE_ROUTE}",status="204"}`) ===
        answered('DELETE', /^\/channels\/\d+\/messages\/\d+$/) &&
      s.get(`muhafiz_discord_requests_total{route="${POST_ROUTE}",status="200"}`) ===
        answered('POST', /^\/channels\/\d+\/messages$/) &&
      s.get('muhafiz_discord_requests_total{route="GET /gateway/bot",status="200"}') === 1;
  }, { what: 'requests counted as the fake answered them' });
  assert.ok(answered('DELETE', /^\/channels\/\d+\/messages\/\d+$/) >= 3);
  assert.ok(answered('POST', /^\/channels\/\d+\/messages$/) >= 3);
  assert.equal(m.get('muhafiz_discord_rate_limited_total{global="true"}'), 0);
  assert.equal(m.get('muhafiz_database_errors_total'), 0);
  assert.ok(m.get('muhafiz_cache_entries{kind="channels"}') >= 8);
  assert.ok(m.get('muhafiz_cache_entries{kind="members"}') >= 1);
  assert.ok(m.get('process_resident_memory_bytes') > 1e6);
  assert.ok(m.get('process_threads') >= 2);
  // No label carries a message's text.
  const text = (await get(base, '/metrics')).text;
  assert.ok(!/kötü|KÖTÜ|selam|temiz/.test(text));

  // While the gateway reconnects, the bot is not healthy.
  const resume = hold(fake, 'onResume');
  fake.dropConnection();
  await resume.held;
  const down = await get(base, '/healthz');
  assert.equal(down.status, 503);
  assert.equal(down.text, 'unavailable\n');
  resume.release();
  await fake.waitForResumed();
  await waitFor(async () => (await get(base, '/healthz')).status === 200, { what: '/healthz 200 after RESUMED' });
  const after = await waitFor(async () => {
    const s = await metrics(base);
    return s.get('muhafiz_gateway_events_total{type="RESUMED"}') >= 1 && s;
  }, { what: 'RESUMED counted' });
  assert.equal(after.get('muhafiz_gateway_reconnects_total'), 1);
  assert.equal(after.get('muhafiz_gateway_resumes_total'), 1);
  assert.equal(after.get('muhafiz_gateway_events_total{type="RESUMED"}'), 1);

  // Only GET of the two paths; bounded requests; a silent client is cut off.
  assert.equal((await get(base, '/')).status, 404);
  assert.equal((await get(base, '/metrics/x')).status, 404);
  const post = await get(base, '/metrics', { method: 'POST', body: 'x' });
  assert.equal(post.status, 405);
  assert.match(await raw(base, 'NONSENSE\r\n\r\n'), /^HTTP\/1\.1 400 /);
  assert.match(await raw(base, `GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(20_000)}\r\n\r\n`), /^HTTP\/1\.1 400 /);
  assert.equal(await raw(base, 'GET /metr'), '');
  assert.equal((await get(base, '/healthz')).status, 200);
});
