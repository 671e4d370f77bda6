// Closing a ticket, end to end: the notice, the 5-second wait, the closing
// in the database, the transcript with its summary, the channel's deletion,
// and the live capture of the channel's messages on the way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep } from '../lib/harness.mjs';
import { startDesk, stopDesk, say, isPost, postsTo, openTicket, waitForText, waitForStored, RFC3339_LOCAL } from './ticket_common.mjs';

const OPENER = '510000000000000001';
const OPENER_NAME = "a<b&'c";
const NOTICE = '⏳ 5 saniye içerisinde talebiniz kapatılıyor..';

let desk, fake, db, bot, staff, transcripts;

before(async () => {
  desk = await startDesk({
    members: [{ id: OPENER, username: OPENER_NAME }],
    // A configured category and transcript channel win over the built-in ones.
    config: (f) => ({ ticketCategoryId: f.ids.category, ticketLogChannelId: f.ids.welcome, transcriptLogChannel: f.ids.transcripts }),
  });
  ({ fake, db, bot } = desk);
  staff = fake.ids.staff;
  transcripts = fake.ids.welcome;
});

after(async () => {
  if (desk) await stopDesk(desk);
});

// Transcript times: the host's local zone (this process shares the bot's).
const localTime = (iso) => {
  const d = new Date(iso);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};
const LOCAL_TIME = /^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}$/;
const esc = (s) => s.replace(/&/g, '&amp;').replace(/'/g, '&#39;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&#34;');

test('the closing command outside a ticket channel', async () => {
  say(fake, staff, fake.ids.general, '!ticketkapat');
  await waitForText(fake, fake.ids.general, '❌ Bu kanalda açık bir ticket bulunamadı!');
});

test('a ticket is closed after 5 seconds with its transcript, then its channel goes', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER, 'ticket_sales');
  const create = fake.requestsMatching((r) => r.method === 'POST' && r.path === `/guilds/${fake.ids.guild}/channels`).at(-1);
  assert.equal(create.json.parent_id, fake.ids.category);

  const written = [];
  const write = (who, content) => {
    const d = say(fake, who, channelId, content);
    written.push({ d, author: who === OPENER ? OPENER_NAME : 'mehmet.mod', content });
    return d;
  };
  write(OPENER, "merhaba <b>kalın</b> & 'tırnak' \"çift\" <@123>");
  write(OPENER, 'birinci satır\nikinci satır');
  write(staff, 'Nasıl yardımcı olabilirim?');
  // A member who neither opened the ticket nor is staff is refused.
  write(fake.ids.member, '!ticketkapat');
  await waitForText(fake, channelId, '❌ Bu komutu kullanmak için yetkiniz yok!');
  written.at(-1).author = fake.model.users.get(fake.ids.member).username;
  await waitForStored(db, ticketId, 4);

  write(staff, '!ticketkapat çözüldü');
  const notice = await waitForText(fake, channelId, NOTICE);
  await sleep(1000);
  write(OPENER, 'bekleyin, bir şey daha');  // during the wait
  await sleep(2500);
  // 3.5 s after the notice: nothing has been closed or collected yet.
  const [mid] = await db.query('SELECT status FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.equal(mid.status, 'open');
  assert.equal(fake.requestsMatching((r) => r.method === 'GET' && r.path === `/channels/${channelId}/messages`).length, 0);

  const del = await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 15_000);
  const fetch = fake.requestsMatching((r) => r.method === 'GET' && r.path === `/channels/${channelId}/messages`);
  assert.equal(fetch.length, 1, 'one page holds them all');
  assert.deepEqual(fetch[0].query, { limit: '100' });
  assert.ok(fetch[0].at - notice.at >= 4990, `collected ${Math.round(fetch[0].at - notice.at)} ms after the notice`);
  const upload = postsTo(fake, transcripts).at(-1);
  const at = (r) => fake.requests.indexOf(r);
  assert.ok(at(notice) < at(fetch[0]) && at(fetch[0]) < at(upload) && at(upload) < at(del), 'notice, fetch, upload, deletion');
  assert.equal(postsTo(fake, fake.ids.transcripts).length, 0, 'the configured channel wins');

  const [row] = await db.query('SELECT status, closed_by, closed_at FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.equal(row.status, 'closed');
  assert.equal(row.closed_by, staff);
  assert.ok(row.closed_at);

  // The upload: the summary embed and the HTML file.
  assert.equal(upload.status, 200);
  const parts = upload.multipart.map((p) => [p.name, p.filename, p.contentType]);
  assert.deepEqual(parts.map((p) => p[0]), ['payload_json', 'files[0]']);
  assert.equal(parts[1][1], `ticket-${ticketId}.html`);
  assert.match(parts[1][2], /^text\/html\b/);
  const count = fetch[0].response.length;
  assert.equal(count, 10, '4 bot messages and 6 member messages');
  const body = upload.json;
  assert.ok(!body.content);
  const { timestamp, type, ...embed } = body.embeds[0];
  assert.match(timestamp, RFC3339_LOCAL);
  assert.deepEqual(embed, {
    title: `📋 Ticket Transcript - ${ticketId}`,
    description: `Ticket transcript HTML dosyası olarak ekte gönderilmiştir.\n\n**Dosya:** \`ticket-${ticketId}.html\``,
    color: 5793266,
    fields: [
      { name: 'Ticket Tipi', value: 'Satış Öncesi Destek', inline: true },
      { name: 'Açan Kullanıcı', value: `${OPENER_NAME} (${OPENER})`, inline: true },
      { name: 'Kapatan Kullanıcı', value: `mehmet.mod (${staff})`, inline: true },
      { name: 'Mesaj Sayısı', value: '10 mesaj', inline: true },
    ],
  });

  const html = upload.multipart[1].data.toString('utf8');
  const cards = [...html.matchAll(/<div class="info-label">(.*?)<\/div>\n\s*<div class="info-value">(.*?)<\/div>/g)].map((m) => [m[1], m[2]]);
  assert.deepEqual(cards.map((c) => c[0]), ['Ticket Tipi', 'Açan Kullanıcı', 'Kapatan Kullanıcı', 'Oluşturulma', 'Kapatılma', 'Mesaj Sayısı']);
  assert.equal(cards[0][1], 'Satış Öncesi Destek');
  assert.equal(cards[1][1], 'a&lt;b&amp;&#39;c');
  assert.equal(cards[2][1], 'mehmet.mod');
  const [{ created_at: createdAt }] = await db.query('SELECT created_at FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.equal(cards[3][1], localTime(createdAt), 'the opening time, parsed, in local time');
  assert.match(cards[4][1], LOCAL_TIME);
  const closedAt = new Date(row.closed_at).getTime();
  assert.ok(Math.abs(new Date(cards[4][1].replace(/^(\d+)\.(\d+)\.(\d+) /, '$3-$2-$1T')).getTime() - closedAt) < 15_000);
  assert.equal(cards[5][1], '10 mesaj');
  assert.ok(html.includes('Bu transcript otomatik olarak oluşturulmuştur. | destek.muhafiz.example</div>'));
  const entries = [...html.matchAll(/<span class="message-author">(.*?)<\/span>\n\s*<span class="message-time">(.*?)<\/span>\n\s*<\/div>\n\s*<div class="message-content">([\s\S]*?)<\/div>/g)]
    .map((m) => ({ author: m[1], time: m[2], content: m[3] }));
  assert.deepEqual(entries, written.map((w) => ({ author: esc(w.author), time: localTime(w.d.timestamp), content: esc(w.content) })));

  // Every member message is stored once: by the live capture and again by
  // the transcript, which adds nothing new.
  const stored = await db.query('SELECT message_id, user_id, username, discriminator, content FROM ticket_messages WHERE ticket_id = ? ORDER BY message_id', [ticketId]);
  assert.deepEqual(stored.map((r) => [r.message_id, r.user_id, r.username, r.discriminator, r.content]),
    written.map((w) => [w.d.id, w.d.author.id, w.d.author.username, '0', w.content]).sort((a, b) => (BigInt(a[0]) < BigInt(b[0]) ? -1 : 1)));
  assert.equal(bot.linesMatching(/Ticket (transcript|mesajı)/, 'stderr').length, 0, bot.stderr.join('\n'));
});

test('the member who opened a ticket may close it', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER, 'ticket_sponsor');
  say(fake, OPENER, channelId, 'sorunum çözüldü');
  say(fake, OPENER, channelId, '!ticketkapat');
  await waitForText(fake, channelId, NOTICE);
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 15_000);
  const [row] = await db.query('SELECT status, closed_by FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.deepEqual([row.status, row.closed_by], ['closed', OPENER]);
  const upload = postsTo(fake, transcripts).at(-1);
  assert.equal(upload.json.embeds[0].fields[2].value, `${OPENER_NAME} (${OPENER})`);
  assert.equal(postsTo(fake, channelId).filter((r) => r.json?.content === '❌ Bu komutu kullanmak için yetkiniz yok!').length, 0);
});
