// The message pipeline end to end: which messages are ignored, the exempt
// mention reply, the bad-word filter with its warning, ticket capture and
// counting.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  setup, waitFor, newUserId, messageCount, allCommandCounts, deletesOf, postsTo, settle, sleep,
  BUILT_IN_REPLIES, TICKETS_DDL,
} from './bot_support.mjs';

const WARNING = (id) => `<@${id}>, mesajınız küfür içerdiği için silindi!`;

describe('message intake', { concurrency: true }, () => {
  test('messages of bots and direct messages cause no call and no write', async (t) => {
    const { fake, db, botId } = await setup(t, { badWords: ['kötü'] });
    const otherBot = newUserId();
    const dmAuthor = newUserId();
    const start = performance.now();
    const m1 = fake.sendMessage({ authorId: otherBot, bot: true, content: 'kötü <@' + botId + '> http://a http://b http://c http://d' });
    const m2 = fake.sendMessage({ authorId: botId, content: 'kötü !ticketpanel' });
    const m3 = fake.sendMessage({ authorId: dmAuthor, guildId: null, content: 'kötü !ticketpanel' });
    const m4 = fake.sendMessage({ authorId: fake.ids.exempt, guildId: null, content: `<@${botId}>` });
    await settle(fake, db);
    for (const m of [m1, m2, m3, m4]) assert.equal(deletesOf(fake, m.channel_id, m.id).length, 0);
    const calls = fake.requests.filter((r) => r.at >= start && r.method !== 'GET' && !r.path.startsWith('/applications/'));
    // Only the settle message's own effects: none of them posts or deletes.
    assert.deepEqual(calls.map((r) => `${r.method} ${r.path}`), []);
    for (const id of [otherBot, botId, dmAuthor, fake.ids.exempt]) assert.equal(await messageCount(db, id), 0);
    assert.deepEqual(await allCommandCounts(db), {});
  });

  test('an exempt user who mentions the bot gets a reply line and nothing else happens', async (t) => {
    const { fake, db, botId } = await setup(t, { badWords: ['kötü'] });
    const ch = fake.ids.general;
    const cases = [
      { what: 'mention list', opts: { content: 'selam', mentions: [botId] } },
      { what: '<@!id> with an empty mention list', opts: { content: `hey <@!${botId}>`, mentions: [] } },
      { what: '<@id> with an empty mention list', opts: { content: `<@${botId}>`, mentions: [] } },
      { what: 'a command that also mentions the bot', opts: { content: `!ticketpanel <@${botId}>` } },
      { what: 'a bad word that also mentions the bot', opts: { content: `kötü <@${botId}>` } },
    ];
    for (const c of cases) {
      const since = performance.now();
      const m = fake.sendMessage({ authorId: fake.ids.exempt, channelId: ch, ...c.opts });
      const [reply] = await waitFor(() => postsTo(fake, ch, since).length && postsTo(fake, ch, since), { what: c.what });
      assert.ok(BUILT_IN_REPLIES.includes(reply.json.content), `${c.what}: ${reply.json.content}`);
      assert.ok(!reply.json.embeds?.length, `${c.what}: no embed`);
      assert.equal(reply.json.message_reference, undefined, `${c.what}: not a reply`);
      await settle(fake, db);
      assert.equal(postsTo(fake, ch, since).length, 1, c.what);
      assert.equal(deletesOf(fake, ch, m.id).length, 0, c.what);
    }
    assert.equal(await messageCount(db, fake.ids.exempt), 0);
    assert.deepEqual(await allCommandCounts(db), {});
  });

  test('reply lines come from the sovus table when it has any', async (t) => {
    const { fake, db, botId } = await setup(t);
    await db.query('INSERT INTO sovus (response, added_by) VALUES (?, ?)', ['sovus satırı 🙂', 'test']);
    const since = performance.now();
    fake.sendMessage({ authorId: fake.ids.exempt, content: `<@${botId}>` });
    const [reply] = await waitFor(() => postsTo(fake, fake.ids.general, since).length && postsTo(fake, fake.ids.general, since));
    assert.equal(reply.json.content, 'sovus satırı 🙂');
  });

  test('a failed reply-line query falls back to the built-in lines with a log line', async (t) => {
    const { fake, db, bot, botId } = await setup(t);
    await db.query('DROP TABLE sovus');
    const since = performance.now();
    fake.sendMessage({ authorId: fake.ids.exempt, content: `<@${botId}>` });
    const [reply] = await waitFor(() => postsTo(fake, fake.ids.general, since).length && postsTo(fake, fake.ids.general, since));
    assert.ok(BUILT_IN_REPLIES.includes(reply.json.content));
    await bot.waitForLine(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Sovus yanıtları alınırken hata: \S/, { stream: 'stderr' });
  });

  test('a mention by a user who is not exempt gets no reply and is counted', async (t) => {
    const { fake, db, botId } = await setup(t);
    const author = newUserId();
    const since = performance.now();
    fake.sendMessage({ authorId: author, content: `<@${botId}> selam`, mentions: [botId] });
    await waitFor(async () => (await messageCount(db, author)) === 1);
    await settle(fake, db);
    assert.equal(postsTo(fake, fake.ids.general, since).length, 0);
  });

  test('bad-word filter: case rules, substrings, warning deleted after 5 seconds', async (t) => {
    const { fake, db } = await setup(t, { badWords: ['kötü', 'Büyük', 'kız', 'istanbul'] });
    const ch = fake.ids.general;
    const cases = [
      { content: 'Bu çok KÖTÜ bir şey', hit: true },      // lower-case word, capitals typed
      { content: 'kötülük', hit: true },                   // inside a longer word
      { content: 'İSTANBUL', hit: true },                   // İ becomes i
      { content: 'ISTANBUL', hit: true },                   // I becomes i
      { content: 'BÜYÜK', hit: true },                      // a stored capital is lower-cased too
      { content: 'Büyük', hit: true },
      { content: 'KIZ', hit: false },                       // I is never ı
      { content: 'kız', hit: true },
      { content: '', hit: false, attachments: true },       // no text
    ];
    const sent = [];
    for (const c of cases) {
      const author = newUserId();
      const opts = { authorId: author, content: c.content, channelId: ch };
      if (c.attachments) {
        opts.attachments = [{ id: '1', filename: 'a.png', size: 1, url: 'https://cdn.example/a.png', proxy_url: 'https://cdn.example/a.png' }];
      }
      sent.push({ c, author, m: fake.sendMessage(opts), at: performance.now() });
    }
    for (const { c, author, m } of sent) {
      if (c.hit) {
        const [del] = await waitFor(() => deletesOf(fake, ch, m.id).length && deletesOf(fake, ch, m.id), { what: `deletion of ${c.content}` });
        const warn = await fake.waitForRequest((r) => r.method === 'POST' && r.path === `/channels/${ch}/messages` && r.json?.content === WARNING(author));
        assert.ok(warn.at >= del.at, 'deleted before the warning');
        // It pings the author and nobody else, whatever the text holds.
        assert.deepEqual(warn.json.allowed_mentions, { parse: [], users: [author] });
      } else {
        await waitFor(async () => (await messageCount(db, author)) === 1, { what: `count of "${c.content}"` });
      }
    }
    // Each warning disappears five seconds after it was posted, and only then.
    for (const { c, author } of sent.filter((s) => s.c.hit)) {
      const warnReq = fake.requests.find((r) => r.method === 'POST' && r.json?.content === WARNING(author));
      const warnId = warnReq.response?.id;
      assert.ok(warnId, 'the warning was stored');
      const del = await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${ch}/messages/${warnId}`, 8000);
      const delay = del.at - warnReq.at;
      assert.ok(delay >= 4900 && delay < 7000, `${c.content}: warning deleted after ${delay} ms`);
    }
    // Filtered messages are neither counted nor anything else.
    for (const { c, author, m } of sent) {
      if (c.hit) assert.equal(await messageCount(db, author), 0, c.content);
      else assert.equal(deletesOf(fake, ch, m.id).length, 0, c.content);
    }
  });

  test('exempt authors skip the bad-word filter', async (t) => {
    const { fake, db } = await setup(t, { badWords: ['kötü'] });
    const m = fake.sendMessage({ authorId: fake.ids.exempt, content: 'KÖTÜ' });
    await waitFor(async () => (await messageCount(db, fake.ids.exempt)) === 1);
    assert.equal(deletesOf(fake, m.channel_id, m.id).length, 0);
  });

  test('stored empty or blank words are left out with one log line; the others still hit', async (t) => {
    const { fake, db, bot } = await setup(t, { badWords: ['', ' \t', 'kötü'] });  // ('' and '   ' are one key to the table)
    await bot.waitForLine(/Küfür listesinde boş 2 satır atlandı/, { stream: 'stderr' });
    const author = newUserId();
    const m = fake.sendMessage({ authorId: author, content: 'tamamen temiz' });
    await waitFor(async () => (await messageCount(db, author)) === 1);
    assert.equal(deletesOf(fake, m.channel_id, m.id).length, 0);
    const bad = fake.sendMessage({ authorId: newUserId(), content: 'çok KÖTÜ' });
    await waitFor(() => deletesOf(fake, bad.channel_id, bad.id).length, { what: 'deletion of the bad word' });
  });

  test('a warning that cannot be posted is never deleted and disturbs nothing', async (t) => {
    const { fake, db } = await setup(t, { badWords: ['kötü'] });
    const ch = fake.ids.general;
    fake.failNext({ method: 'POST', path: `/channels/${ch}/messages` }, { status: 500, json: { message: '500: Internal Server Error', code: 0 } });
    const author = newUserId();
    const m = fake.sendMessage({ authorId: author, content: 'kötü' });
    await waitFor(() => deletesOf(fake, ch, m.id).length);
    const failedAt = performance.now();
    await sleep(6500);
    const laterDeletes = fake.requestsMatching((r) => r.method === 'DELETE' && r.at > failedAt);
    assert.deepEqual(laterDeletes.map((r) => r.path), []);
    await settle(fake, db);
  });

  test('ticket capture stores every message that passes the filter, verbatim', async (t) => {
    // A ticket open when the bot starts; the welcome channel is its channel.
    const { fake, db } = await setup(t, {
      badWords: ['kötü'],
      beforeStart: async (d, f) => {
        await d.query(TICKETS_DDL);
        await d.query("INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type, status) VALUES ('T-1', ?, ?, 'sales', 'open')",
          [f.ids.member, f.ids.welcome]);
      },
    });
    const ch = fake.ids.welcome;
    const noDisc = newUserId();
    const withAvatar = newUserId();
    const tricky = "'; DROP TABLE tickets; -- <b>kalın</b> & \"tırnak\" 🎫👍🏽 \\ %s %v";
    const msgs = [
      fake.sendMessage({ channelId: ch, author: { id: noDisc, username: 'eski.hesap', avatar: null, global_name: null }, content: tricky }),
      fake.sendMessage({ channelId: ch, authorId: withAvatar, username: 'resimli', avatar: 'a_0123456789abcdef0123456789abcdef', discriminator: '1234', content: '!' }),
      fake.sendMessage({ channelId: ch, authorId: withAvatar, content: '', attachments: [{ id: '9', filename: 'x.txt', size: 1, url: 'https://cdn.example/x.txt', proxy_url: 'https://cdn.example/x.txt' }] }),
      fake.sendMessage({ channelId: ch, authorId: withAvatar, content: '!TicketBilinmeyen arg' }),
    ];
    const filtered = fake.sendMessage({ channelId: ch, authorId: withAvatar, content: 'kötü' });
    const rows = await waitFor(async () => {
      const r = await db.query('SELECT * FROM ticket_messages ORDER BY id');
      return r.length >= msgs.length && r;
    }, { what: 'captured messages' });
    await settle(fake, db, ch);
    const all = await db.query("SELECT ticket_id, channel_id, message_id, user_id, username, avatar, discriminator, content, DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') AS created FROM ticket_messages");
    const byId = new Map(all.map((r) => [r.message_id, r]));
    assert.equal(byId.has(filtered.id), false, 'a filtered message is not stored');
    assert.equal(rows.length, msgs.length);
    assert.equal(all.length, msgs.length + 1);  // + the settle message
    const local = (iso) => {
      const d = new Date(iso);
      const p = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
    };
    const r0 = byId.get(msgs[0].id);
    assert.deepEqual({ ...r0 }, {
      ticket_id: 'T-1', channel_id: ch, message_id: msgs[0].id, user_id: noDisc, username: 'eski.hesap',
      avatar: '', discriminator: '0', content: tricky, created: local(msgs[0].timestamp),
    });
    const r1 = byId.get(msgs[1].id);
    assert.equal(r1.content, '!');
    assert.equal(r1.avatar, 'a_0123456789abcdef0123456789abcdef');
    assert.equal(r1.discriminator, '1234');
    assert.equal(byId.get(msgs[2].id).content, '');
    assert.equal(byId.get(msgs[3].id).content, '!TicketBilinmeyen arg');
    // "!" alone and the command are not counted as messages; the attachment is.
    assert.equal(await messageCount(db, withAvatar), 1);
    assert.deepEqual(await allCommandCounts(db), { ticketbilinmeyen: 1 });
  });

  test('content the bot cannot decode as text does not stop it', async (t) => {
    const { fake, db } = await setup(t, { badWords: ['kötü'] });
    const author = newUserId();
    for (const content of ['\ud800 yalnız vekil', 'a\u0000b', '\uffff\ufffe', 'x'.repeat(6000)]) {
      fake.sendMessage({ authorId: author, content });
    }
    await settle(fake, db);
    assert.equal(fake.violations.length, 0);
  });
});
