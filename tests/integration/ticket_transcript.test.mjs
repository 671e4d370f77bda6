// Transcript collection and delivery at its limits: a channel with more than
// 100 messages, messages the live capture never saw (some without a
// discriminator or a timestamp), a closer Discord cannot look up, the
// built-in transcript channel, and the plain-text fallback when the file
// upload fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesk, stopDesk, say, postsTo, openTicket, waitForText, waitForStored } from './ticket_common.mjs';

const OPENER = '610000000000000001';
const WRITER = '620000000000000002';
const OLD = 103;  // messages put into the channel behind the bot's back

let desk, fake, db, bot;

before(async () => {
  desk = await startDesk({
    members: [{ id: OPENER, username: 'acan.uye' }, { id: WRITER, username: 'yazar' }],
    config: (f) => ({ ticketLogChannelId: '', transcriptLogChannel: f.ids.transcripts }),
  });
  ({ fake, db, bot } = desk);
});

after(async () => {
  if (desk) await stopDesk(desk);
});

// Stores a message in the fake's channel without a gateway event, as if the
// bot had been offline when it was written.
function storeUnseen(channelId, i, hourAgo) {
  const d = fake.messagePayload({ authorId: WRITER, channelId, content: `eski mesaj ${i} <${i}>`, at: hourAgo + i * 1000 });
  const { guild_id, member, channel_type, ...stored } = d;
  if (i === OLD - 2) stored.author = { ...stored.author, avatar: 'a_0123456789abcdef', discriminator: '' };
  if (i === OLD - 1) {
    stored.author = { ...stored.author, discriminator: undefined };
    delete stored.timestamp;
  }
  stored.author = JSON.parse(JSON.stringify(stored.author));
  fake.model.storeMessage(stored);
  return stored;
}

test('the newest 100 messages, re-stored, with the plain-text fallback when the upload fails', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER, 'ticket_sponsor');
  const hourAgo = Date.now() - 3600_000;
  const unseen = [];
  for (let i = 0; i < OLD; i++) unseen.push(storeUnseen(channelId, i, hourAgo));

  // The owner closes; Discord cannot tell who that is, and the upload fails.
  fake.failNext({ method: 'GET', path: `/users/${fake.ids.owner}` }, { status: 404, json: { message: 'Unknown User', code: 10013 } });
  fake.failNext({ method: 'POST', path: `/channels/${fake.ids.transcripts}/messages` }, { status: 500 });
  const command = say(fake, fake.ids.owner, channelId, '!ticketkapat');
  await waitForText(fake, channelId, '⏳ 5 saniye içerisinde talebiniz kapatılıyor..');
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 15_000);
  const closedAt = Date.now();

  // The failed upload still shows what was sent.
  const [upload, ...fallback] = postsTo(fake, fake.ids.transcripts);
  assert.equal(upload.status, 500);
  const summary = upload.json.embeds[0];
  assert.deepEqual(summary.fields.map((f) => f.value), [
    'Sponsorluk/İşbirliği', `acan.uye (${OPENER})`, `Bilinmiyor (${fake.ids.owner})`, '100 mesaj',
  ]);
  const html = upload.multipart.find((p) => p.name === 'files[0]').data.toString('utf8');
  await bot.waitForLine(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Ticket transcript gönderme hatası: .+/, { stream: 'stderr' });

  // Newest 100: the notice, the command and the 98 newest unseen messages;
  // shown oldest first, bot messages left out.
  assert.ok(html.includes('<div class="info-value">100 mesaj</div>'));
  assert.ok(html.includes('<div class="info-value">Bilinmiyor</div>'));
  const shown = [...html.matchAll(/<div class="message-content">([\s\S]*?)<\/div>/g)].map((m) => m[1]);
  const kept = unseen.slice(OLD - 98);
  assert.deepEqual(shown, [...kept.map((m) => m.content.replace(/</g, '&lt;').replace(/>/g, '&gt;')), '!ticketkapat']);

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
    rebuilt += m[3];
  });
  assert.equal(rebuilt, html + '\n');

  // Stored: the 98 unseen messages the fetch reached and the command (the
  // oldest five were out of reach), each once. The stores go through the
  // background write queue: they arrive shortly after the transcript.
  await waitForStored(db, ticketId, 99);
  const rows = await db.query('SELECT message_id, user_id, avatar, discriminator, content, created_at FROM ticket_messages WHERE ticket_id = ?', [ticketId]);
  const byId = new Map(rows.map((r) => [r.message_id, r]));
  assert.equal(rows.length, 99);
  for (const m of unseen.slice(0, OLD - 98)) assert.ok(!byId.has(m.id));
  assert.ok(byId.has(command.id));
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
