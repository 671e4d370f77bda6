// Spam detection end to end: each test at and past its threshold, the order
// of the tests and of the calls they make, and the log embeds.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitFor, newUserId, messageCount, deletesOf, settle, sleep } from './bot_support.mjs';

const RED = 16711680;
const DESCRIPTIONS = {
  mentions: (id) => `<@${id}> kullanıcısı çok fazla mention yaptığı için timeout uygulandı.`,
  links: (id) => `<@${id}> kullanıcısı çok fazla link paylaştı.`,
  repeat: (id) => `<@${id}> kullanıcısı aynı mesajı tekrar gönderdi.`,
  burst: (id) => `<@${id}> kullanıcısı çok hızlı mesaj gönderdiği için timeout uygulandı.`,
};
const TITLES = { mentions: 'Spam Tespit Edildi', links: 'Link Spam', repeat: 'Spam Tespit Edildi', burst: 'Spam Tespit Edildi' };
const TIMEOUT = { mentions: true, links: false, repeat: false, burst: true };

const BASE = { antiSpamEnabled: true, maxMentions: 5, spamThreshold: 100, spamTimeWindow: 5 };

function timeoutsOf(fake, userId) {
  return fake.requestsMatching((r) => r.method === 'PATCH' && r.path === `/guilds/${fake.ids.guild}/members/${userId}`);
}
function logEmbedsFor(fake, userId) {
  return fake.requestsMatching((r) => r.method === 'POST' && r.path === `/channels/${fake.ids.log}/messages` &&
    (r.json?.embeds || []).some((e) => e.description?.startsWith(`<@${userId}>`)));
}

// Waits for the outcome of a message that must be handled as spam of `kind`
// and checks the calls: delete, timeout where due, log embed, in that order.
async function expectSpam(fake, db, kind, userId, m, counted = 0) {
  const [log] = await waitFor(() => logEmbedsFor(fake, userId).length && logEmbedsFor(fake, userId), { what: `${kind} log embed` });
  const dels = deletesOf(fake, m.channel_id, m.id);
  assert.equal(dels.length, 1, `${kind}: the message is deleted`);
  const timeouts = timeoutsOf(fake, userId);
  assert.equal(timeouts.length, TIMEOUT[kind] ? 1 : 0, `${kind}: timeout`);
  const embed = log.json.embeds[0];
  assert.deepEqual(Object.keys(embed).filter((k) => k !== 'type').sort(), ['color', 'description', 'timestamp', 'title']);
  assert.equal(embed.title, TITLES[kind]);
  assert.equal(embed.description, DESCRIPTIONS[kind](userId));
  assert.equal(embed.color, RED);
  assert.match(embed.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  assert.ok(!log.json.content, 'the log message has no text');
  if (TIMEOUT[kind]) {
    const until = timeouts[0].json.communication_disabled_until;
    assert.deepEqual(Object.keys(timeouts[0].json), ['communication_disabled_until']);
    assert.match(until, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)$/);
    const minutes = (Date.parse(until) - Date.now()) / 60000;
    assert.ok(minutes > 29 && minutes <= 30.01, `timeout ends in ${minutes} minutes`);
    assert.ok(dels[0].at <= timeouts[0].at && timeouts[0].at <= log.at, 'delete, timeout, log');
  } else {
    assert.ok(dels[0].at <= log.at, 'delete, then log');
  }
  // A spam message goes no further: not counted.
  assert.equal(await messageCount(db, userId), counted);
}

// Waits until a message has passed spam detection (it gets counted).
async function expectPass(fake, db, userId, count, what) {
  await waitFor(async () => (await messageCount(db, userId)) === count, { what });
}

function mentionIds(n) {
  return Array.from({ length: n }, () => newUserId());
}

describe('spam detection', { concurrency: true }, () => {
  test('mentions: at the limit passes, past it deleted, timed out, logged', async (t) => {
    const { fake, db } = await setup(t, { config: BASE });
    const a = newUserId();
    fake.sendMessage({ authorId: a, content: 'beş kişi', mentions: mentionIds(5) });
    await expectPass(fake, db, a, 1, 'five mentions pass');
    const b = newUserId();
    const m = fake.sendMessage({ authorId: b, content: 'altı kişi', mentions: mentionIds(6) });
    await expectSpam(fake, db, 'mentions', b, m);
    assert.equal(timeoutsOf(fake, a).length, 0);
  });

  test('mentions: with maxMentions 0 a single mention fires', async (t) => {
    const { fake, db } = await setup(t, { config: { ...BASE, maxMentions: 0 } });
    const a = newUserId();
    const m = fake.sendMessage({ authorId: a, content: 'tek', mentions: mentionIds(1) });
    await expectSpam(fake, db, 'mentions', a, m);
    const b = newUserId();
    fake.sendMessage({ authorId: b, content: 'hiç kimse' });
    await expectPass(fake, db, b, 1, 'no mention passes');
  });

  test('links: three pass, four fire; https://www. counts twice; capitals do not match', async (t) => {
    const { fake, db } = await setup(t, { config: BASE });
    const pass = [
      'http://a.com https://b.com www.c.com',
      'HTTP://A HTTPS://B WWW.C Http://d wWw.e',
      'https://www.a.com',  // two matches
    ];
    for (const content of pass) {
      const u = newUserId();
      fake.sendMessage({ authorId: u, content });
      await expectPass(fake, db, u, 1, content);
    }
    const fire = ['http://a https://b www.c http://d', 'https://www.a.com https://www.b.com', 'www.www.www.www.'];
    for (const content of fire) {
      const u = newUserId();
      const m = fake.sendMessage({ authorId: u, content });
      await expectSpam(fake, db, 'links', u, m);
    }
  });

  test('repeat: short texts may repeat, longer ones are deleted the second time without timeout', async (t) => {
    const { fake, db } = await setup(t, { config: BASE });
    const a = newUserId();
    fake.sendMessage({ authorId: a, content: 'merhaba' });
    await expectPass(fake, db, a, 1, 'first short');
    fake.sendMessage({ authorId: a, content: 'merhaba' });
    await expectPass(fake, db, a, 2, 'second short');
    fake.sendMessage({ authorId: a, content: '0123456789' });  // exactly ten bytes
    await expectPass(fake, db, a, 3, 'ten bytes');
    fake.sendMessage({ authorId: a, content: '0123456789' });
    await expectPass(fake, db, a, 4, 'ten bytes again');

    const b = newUserId();
    fake.sendMessage({ authorId: b, content: '01234567890' });  // eleven bytes
    await expectPass(fake, db, b, 1, 'first long');
    const m = fake.sendMessage({ authorId: b, content: '01234567890' });
    await expectSpam(fake, db, 'repeat', b, m, 1);
    // Deleted, not counted; only the last message per author is compared.
    const c = newUserId();
    for (const [i, content] of ['aynı uzun mesaj', 'başka bir şey', 'aynı uzun mesaj'].entries()) {
      fake.sendMessage({ authorId: c, content });
      await expectPass(fake, db, c, i + 1, content);
    }
  });

  test('repeat: the stored text stays after a repeat, so a third copy is deleted too', async (t) => {
    const { fake, db } = await setup(t, { config: BASE });
    const a = newUserId();
    fake.sendMessage({ authorId: a, content: 'üç kez yazılan mesaj' });
    await expectPass(fake, db, a, 1, 'first');
    const m2 = fake.sendMessage({ authorId: a, content: 'üç kez yazılan mesaj' });
    await waitFor(() => deletesOf(fake, m2.channel_id, m2.id).length);
    const m3 = fake.sendMessage({ authorId: a, content: 'üç kez yazılan mesaj' });
    await waitFor(() => deletesOf(fake, m3.channel_id, m3.id).length);
    assert.equal(await messageCount(db, a), 1);
  });

  test('burst: the fifth message within the window fires; the first never does', async (t) => {
    const { fake, db } = await setup(t, { config: { ...BASE, spamThreshold: 5, spamTimeWindow: 5 } });
    const a = newUserId();
    for (let i = 1; i <= 4; i++) {
      fake.sendMessage({ authorId: a, content: `mesaj ${i}` });
      await expectPass(fake, db, a, i, `message ${i}`);
    }
    const m = fake.sendMessage({ authorId: a, content: 'mesaj 5' });
    await expectSpam(fake, db, 'burst', a, m, 4);
    assert.equal(await messageCount(db, a), 4);
    // The list keeps the message that fired, so the next one fires again.
    const m6 = fake.sendMessage({ authorId: a, content: 'mesaj 6' });
    await waitFor(() => deletesOf(fake, m6.channel_id, m6.id).length);
    await waitFor(() => timeoutsOf(fake, a).length === 2);
  });

  test('burst: with threshold 1 the first message passes and the second fires', async (t) => {
    const { fake, db } = await setup(t, { config: { ...BASE, spamThreshold: 1, spamTimeWindow: 60 } });
    const a = newUserId();
    fake.sendMessage({ authorId: a, content: 'ilk' });
    await expectPass(fake, db, a, 1, 'first');
    const m = fake.sendMessage({ authorId: a, content: 'ikinci' });
    await waitFor(() => deletesOf(fake, m.channel_id, m.id).length);
    await waitFor(() => timeoutsOf(fake, a).length === 1);
    assert.equal(await messageCount(db, a), 1);
  });

  test('burst: times older than the window no longer count', async (t) => {
    const { fake, db } = await setup(t, { config: { ...BASE, spamThreshold: 3, spamTimeWindow: 2 } });
    const a = newUserId();
    fake.sendMessage({ authorId: a, content: 'bir' });
    await expectPass(fake, db, a, 1, 'one');
    fake.sendMessage({ authorId: a, content: 'iki' });
    await expectPass(fake, db, a, 2, 'two');
    await sleep(2200);
    fake.sendMessage({ authorId: a, content: 'üç' });  // the first two are out of the window
    await expectPass(fake, db, a, 3, 'three after the window');
    fake.sendMessage({ authorId: a, content: 'dört' });
    await expectPass(fake, db, a, 4, 'four: two in the window');
    const m = fake.sendMessage({ authorId: a, content: 'beş' });
    await waitFor(() => deletesOf(fake, m.channel_id, m.id).length);
  });

  test('messages deleted by the earlier tests do not join the burst list', async (t) => {
    const { fake, db } = await setup(t, { config: { ...BASE, spamThreshold: 3, spamTimeWindow: 60 } });
    const a = newUserId();
    fake.sendMessage({ authorId: a, content: 'bir' });
    await expectPass(fake, db, a, 1, 'one');
    for (const content of ['http://a http://b http://c http://d', 'x', 'x']) {
      const m = fake.sendMessage({ authorId: a, content, mentions: content === 'x' ? mentionIds(6) : [] });
      await waitFor(() => deletesOf(fake, m.channel_id, m.id).length);
    }
    fake.sendMessage({ authorId: a, content: 'iki' });
    await expectPass(fake, db, a, 2, 'two: the deleted ones did not count');
    const m = fake.sendMessage({ authorId: a, content: 'üç' });
    await waitFor(() => deletesOf(fake, m.channel_id, m.id).length);
  });

  test('a refused timeout or deletion is logged, and the log embed says the timeout failed', async (t) => {
    const { fake, db, bot } = await setup(t, { config: { ...BASE, spamThreshold: 2 } });
    const refused = { status: 403, json: { message: 'Missing Permissions', code: 50013 } };
    const a = newUserId();
    fake.failNext({ method: 'PATCH', path: new RegExp(`/members/${a}$`) }, refused);
    fake.failNext({ method: 'DELETE', path: new RegExp('/messages/\\d+$') }, { status: 404, json: { message: 'Unknown Message', code: 10008 } });
    const m = fake.sendMessage({ authorId: a, content: 'çok gizli içerik', mentions: mentionIds(6) });
    const [log] = await waitFor(() => logEmbedsFor(fake, a).length && logEmbedsFor(fake, a), { what: 'mention log embed' });
    assert.equal(log.json.embeds[0].description, `<@${a}> kullanıcısı çok fazla mention yaptı; timeout uygulanamadı!`);
    assert.equal(deletesOf(fake, m.channel_id, m.id).length, 1);
    await bot.waitForLine(new RegExp(`Timeout uygulanamadı \\(kullanıcı ${a}\\): HTTP 403`));
    await bot.waitForLine(new RegExp(`Mesaj silinemedi \\(kanal ${m.channel_id}, mesaj ${m.id}\\): HTTP 404`));

    const b = newUserId();
    fake.sendMessage({ authorId: b, content: 'bir' });
    await expectPass(fake, db, b, 1, 'first of the burst');
    fake.failNext({ method: 'PATCH', path: new RegExp(`/members/${b}$`) }, refused);
    fake.sendMessage({ authorId: b, content: 'iki' });
    const [burst] = await waitFor(() => logEmbedsFor(fake, b).length && logEmbedsFor(fake, b), { what: 'burst log embed' });
    assert.equal(burst.json.embeds[0].description, `<@${b}> kullanıcısı çok hızlı mesaj gönderdi; timeout uygulanamadı!`);
    // One line per failure, and no message text in them.
    assert.equal(bot.linesMatching(/Timeout uygulanamadı/).length, 2);
    assert.equal(bot.linesMatching(/gizli içerik/).length, 0);
  });

  test('spam detection is skipped for exempt users and when it is off', async (t) => {
    const on = await setup(t, { config: BASE });
    on.fake.sendMessage({ authorId: on.fake.ids.exempt, content: 'http://a http://b http://c http://d', mentions: mentionIds(9) });
    await expectPass(on.fake, on.db, on.fake.ids.exempt, 1, 'exempt passes');
    const off = await setup(t, { config: { ...BASE, antiSpamEnabled: false, maxMentions: 0 } });
    const a = newUserId();
    for (let i = 1; i <= 3; i++) {
      off.fake.sendMessage({ authorId: a, content: 'aynı uzun mesaj http://a http://b http://c http://d', mentions: mentionIds(3) });
      await expectPass(off.fake, off.db, a, i, `spam off ${i}`);
    }
    assert.equal(timeoutsOf(off.fake, a).length, 0);
  });

  test('spam comes before the bad-word filter; without a log channel nothing is logged', async (t) => {
    for (const generalLogChannelId of ['', 'GENEL_LOG_KANAL_ID']) {
      const { fake, db } = await setup(t, { config: { ...BASE, generalLogChannelId }, badWords: ['kötü'] });
      const a = newUserId();
      const m = fake.sendMessage({ authorId: a, content: 'kötü', mentions: mentionIds(6) });
      await waitFor(() => timeoutsOf(fake, a).length);
      await settle(fake, db);
      assert.equal(deletesOf(fake, m.channel_id, m.id).length, 1);
      // No warning (the filter never ran) and no embed anywhere.
      const posts = fake.requestsMatching((r) => r.method === 'POST' && /\/messages$/.test(r.path));
      assert.deepEqual(posts.map((r) => r.path), [], `log channel ${JSON.stringify(generalLogChannelId)}`);
    }
  });
});
