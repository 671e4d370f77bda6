// Transcript collection and delivery at its limits: a channel with hundreds
// of messages (paged backwards), messages the live capture never saw (some
// without a discriminator or a timestamp), a message deleted from the
// channel, a closer Discord cannot look up, the built-in transcript
// channel, the plain-text fallback when the file upload fails, and the cap
// on collected messages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesk, stopDesk, say, postsTo, openTicket, waitForText, waitForStored } from './ticket_common.mjs';

const OPENER = '610000000000000001';
const WRITER = '620000000000000002';
const OLD = 250;  // messages put into the channel behind the bot's back
const LIMIT = 120;

let desk, fake, db, bot, capped;

before(async () => {
  desk = await startDesk({
    members: [{ id: OPENER, username: 'acan.uye' }, { id: WRITER, username: 'yazar' }],
    config: (f) => ({ ticketLogChannelId: '', transcriptLogChannel: f.ids.transcripts }),
  });
  ({ fake, db, bot } = desk);
});

after(async () => {
  if (capped) await stopDesk(capped);
  if (desk) await stopDesk(desk);
});

// Stores a message in the fake's channel without a gateway event, as if the
// bot had been offline when it was written.
function storeUnseen(f, channelId, i, hourAgo, n = OLD) {
  const d = f.messagePayload({ authorId: WRITER, channelId, content: `eski mesaj ${i} <${i}>`, at: hourAgo + i * 1000 });
  const { guild_id, member, channel_type, ...stored } = d;
  if (i === n - 2) stored.author = { ...stored.author, avatar: 'a_0123456789abcdef', discriminator: '' };
  if (i === n - 1) {
    stored.author = { ...stored.author, discriminator: undefined };
    delete stored.timestamp;
  }
  stored.author = JSON.parse(JSON.stringify(stored.author));
  f.model.storeMessage(stored);
  return stored;
}

const esc = (s) => s.replace(/&/g, '&amp;').replace(/'/g, '&#39;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&#34;');
const entriesOf = (html) => [...html.matchAll(/<div class="(message(?: deleted)?)">\n\s*<div class="message-header">[\s\S]*?<div class="message-content">([\s\S]*?)<\/div>/g)]
  .map((m) => ({ deleted: m[1] === 'message deleted', content: m[2] }));
const fetchesOf = (f, channelId) => f.requestsMatching((r) => r.method === 'GET' && r.path === `/channels/${channelId}/messages`);

test('every message, paged, with a deleted one marked, re-stored, and the plain-text fallback when the upload fails', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER, 'ticket_sponsor');
  const hourAgo = Date.now() - 3600_000;
  const unseen = [];
  for (let i = 0; i < OLD; i++) unseen.push(storeUnseen(fake, channelId, i, hourAgo));

  // A member writes, the bot stores it, then the member deletes it.
  const gone = say(fake, OPENER, channelId, 'yanlışlıkla yazdım & sildim');
  await waitForStored(db, ticketId, 1);
  fake.dispatch('MESSAGE_DELETE', { id: gone.id, channel_id: channelId, guild_id: fake.ids.guild });
  assert.ok(!fake.model.findMessage(channelId, gone.id));

  // The owner closes; Discord cannot tell who that is, and the upload fails.
  fake.failNext({ method: 'GET', path: `/users/${fake.ids.owner}` }, { status: 404, json: { message: 'Unknown User', code: 10013 } });
  fake.failNext({ method: 'POST', path: `/channels/${fake.ids.transcripts}/messages` }, { status: 500 });
  const command = say(fake, fake.ids.owner, channelId, '!ticketkapat');
  await waitForText(fake, channelId, '⏳ 5 saniye içerisinde talebiniz kapatılıyor..');
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 30_000);
  const closedAt = Date.now();

  // Paged backwards: each page starts before the oldest message of the last.
  const fetches = fetchesOf(fake, channelId);
  assert.equal(fetches.length, 3, '250 old messages, 3 bot messages and the command: 254 in pages of 100');
  assert.deepEqual(fetches.map((r) => r.response.length), [100, 100, 54]);
  assert.deepEqual(fetches[0].query, { limit: '100' });
  for (let i = 1; i < fetches.length; i++) {
    assert.deepEqual(fetches[i].query, { limit: '100', before: fetches[i - 1].response.at(-1).id });
  }

  // The failed upload still shows what was sent.
  const [upload, ...fallback] = postsTo(fake, fake.ids.transcripts);
  assert.equal(upload.status, 500);
  const summary = upload.json.embeds[0];
  assert.deepEqual(summary.fields.map((f) => f.value), [
    'Sponsorluk/İşbirliği', `acan.uye (${OPENER})`, `Bilinmiyor (${fake.ids.owner})`, '255 mesaj',
  ]);
  const html = upload.multipart.find((p) => p.name === 'files[0]').data.toString('utf8');
  await bot.waitForLine(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Ticket transcript gönderme hatası: .+/, { stream: 'stderr' });

  // All of it, oldest first, bot messages left out; the deleted message in
  // its place, marked.
  assert.ok(html.includes('<div class="info-value">255 mesaj</div>'));
  assert.ok(html.includes('<div class="info-value">Bilinmiyor</div>'));
  assert.ok(!html.includes('class="notice"'), 'nothing was cut off');
  assert.deepEqual(entriesOf(html), [
    ...unseen.map((m) => ({ deleted: false, content: esc(m.content) })),
    { deleted: true, content: esc(gone.content) },
    { deleted: false, content: '!ticketkapat' },
  ]);
  assert.equal(html.match(/<span class="message-deleted">\(silinmiş mesaj\)<\/span>/g).length, 1);

  // The fallback: numbered parts in order, each a code block of whole lines
  // of the document (an over-long line apart, there is none here).
  assert.ok(fallback.length >= 2);
  let rebuilt = '';
  fallback.forEach((r, i) => {
    const m = /^\*\*Bölüm (\d+)\/(\d+)\*\*\n```html\n([\s\S]*)\n```$/.exec(r.json.content);
    assert.ok(m, `part ${i + 1}: ${r.json.content.slice(0, 60)}`);
    assert.deepEqual([Number(m[1]), Number(m[2])], [i + 1, fallback.length]);
    assert.ok([...r.json.content].length <= 2000);
    assert.ok(m[3].endsWith('\n'));
    assert.equal(r.status, 200);
    rebuilt += m[3];
  });
  assert.equal(rebuilt, html + '\n');

  // Stored: every unseen message, the command and the deleted message, each
  // once. The stores go through the background write queue: they arrive
  // shortly after the transcript.
  await waitForStored(db, ticketId, OLD + 2);
  const rows = await db.query('SELECT message_id, user_id, avatar, discriminator, content, created_at FROM ticket_messages WHERE ticket_id = ?', [ticketId]);
  const byId = new Map(rows.map((r) => [r.message_id, r]));
  assert.equal(rows.length, OLD + 2);
  assert.ok(byId.has(command.id) && byId.has(gone.id));
  const newest = byId.get(unseen[OLD - 1].id);
  assert.equal(newest.discriminator, '0', 'no discriminator: "0"');
  assert.ok(Math.abs(new Date(newest.created_at).getTime() - closedAt) < 60_000, 'no timestamp: the time of the transcript');
  const animated = byId.get(unseen[OLD - 2].id);
  assert.deepEqual([animated.avatar, animated.discriminator], ['a_0123456789abcdef', '0']);
  const sample = byId.get(unseen[50].id);
  assert.ok(Math.abs(new Date(sample.created_at).getTime() - (hourAgo + 50_000)) < 2000, 'the message\'s own time');
  assert.equal(sample.avatar, '');
  assert.equal(sample.user_id, WRITER);
});

test('the message limit keeps the newest messages and says so at the top', async () => {
  capped = await startDesk({
    members: [{ id: OPENER, username: 'acan.uye' }, { id: WRITER, username: 'yazar' }],
    config: { transcriptMessageLimit: LIMIT },
  });
  const f = capped.fake;
  const { channelId, ticketId } = await openTicket(f, capped.db, OPENER);
  const hourAgo = Date.now() - 3600_000;
  const unseen = [];
  for (let i = 0; i < 150; i++) unseen.push(storeUnseen(f, channelId, i, hourAgo, 1000));
  // A stored message older than what the limit lets in, gone from the
  // channel: it lies beyond the cut and is not shown as deleted.
  await capped.db.query("INSERT INTO ticket_messages (ticket_id, channel_id, message_id, user_id, username, content, created_at) VALUES (?, ?, ?, ?, 'acan.uye', 'kesimin ötesinde', NOW())",
    [ticketId, channelId, String(BigInt(hourAgo - 60_000 - 1420070400000) << 22n), OPENER]);
  say(f, f.ids.staff, channelId, '!ticketkapat');
  await f.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 30_000);

  const fetches = fetchesOf(f, channelId);
  assert.deepEqual(fetches.map((r) => r.query.limit), ['100', '21'], 'one more than the limit, to know whether it cut');
  const upload = postsTo(f, f.ids.transcripts).at(-1);
  assert.equal(upload.status, 200);
  const html = upload.multipart[1].data.toString('utf8');
  assert.ok(html.includes(`<div class="notice">⚠️ Bu ticket kanalında ${LIMIT} mesajdan fazlası vardı; bu transcript yalnızca en yeni ${LIMIT} mesajı içerir.</div>`));
  assert.ok(html.indexOf('class="notice"') < html.indexOf('class="info-section"'), 'at the top');
  assert.ok(html.includes(`<div class="info-value">${LIMIT} mesaj</div>`));
  const entries = entriesOf(html);
  // The newest 120 by ID: the notice (not shown: the bot's), the command
  // and the 118 newest of the messages stored behind the bot's back (the
  // fake hands out rising IDs, so they come after the staff ping and the
  // greeting, which are beyond the cut).
  assert.deepEqual(entries, [...unseen.slice(150 - (LIMIT - 2)).map((m) => ({ deleted: false, content: esc(m.content) })),
    { deleted: false, content: '!ticketkapat' }]);
});
