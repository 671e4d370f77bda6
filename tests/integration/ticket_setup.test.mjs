// A ticket desk that is not set up: no staff roles, or no transcript
// channel. The bot says so once at start-up and answers a button press with
// a clear message instead of failing on Discord; a ticket cannot be closed
// without a transcript channel, so its channel stays.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesk, stopDesk, press, answerTo, say, waitForText } from './ticket_common.mjs';

const MEMBER = '640000000000000001';
const NO_ROLES_LOG = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Uyarı: yetkili rolleri \(authorizedRoleIds\) ayarlanmamış; ticket açılamaz\.$/;
const NO_CHANNEL_LOG = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Uyarı: transcript kanalı \(ticketLogChannelId veya transcriptLogChannel\) ayarlanmamış; ticket açılamaz ve kapatılamaz\.$/;

const desks = [];
after(async () => {
  for (const d of desks) await stopDesk(d);
});

const creations = (fake) => fake.requestsMatching((r) => r.method === 'POST' && r.path === `/guilds/${fake.ids.guild}/channels`);

test('without staff roles: one start-up line, and a press is answered with the reason', async () => {
  const desk = await startDesk({ members: [{ id: MEMBER, username: 'uye' }], config: { authorizedRoleIds: ['', ''] } });
  desks.push(desk);
  const { fake, bot } = desk;
  await bot.waitForLine(NO_ROLES_LOG, { stream: 'stderr' });
  const d = press(fake, MEMBER, 'ticket_sales');
  assert.equal(await answerTo(fake, d),
    '❌ Ticket sistemi henüz hazır değil: yetkili rolleri ayarlanmamış. Lütfen sunucu yönetimine bildirin.');
  await bot.idle();
  assert.equal(creations(fake).length, 0);
  assert.equal(bot.linesMatching(NO_ROLES_LOG, 'stderr').length, 1);
  assert.equal(bot.linesMatching(NO_CHANNEL_LOG, 'stderr').length, 0);
});

test('without a transcript channel: one start-up line, presses refused, and a ticket is not closed', async () => {
  const desk = await startDesk({
    members: [{ id: MEMBER, username: 'uye' }],
    config: { ticketLogChannelId: '', transcriptLogChannel: '' },
  });
  desks.push(desk);
  const { fake, db, bot } = desk;
  await bot.waitForLine(NO_CHANNEL_LOG, { stream: 'stderr' });
  assert.equal(bot.linesMatching(NO_ROLES_LOG, 'stderr').length, 0);
  const d = press(fake, MEMBER, 'ticket_sponsor');
  assert.equal(await answerTo(fake, d),
    '❌ Ticket sistemi henüz hazır değil: transcript kanalı ayarlanmamış. Lütfen sunucu yönetimine bildirin.');
  assert.equal(creations(fake).length, 0);

  // A ticket opened while the setting was still there.
  const channelId = fake.ids.general;
  await db.query("INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type, status) VALUES ('TICKET-64000000-1', ?, ?, 'sales', 'open')", [MEMBER, channelId]);
  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  await waitForText(fake, channelId,
    '❌ Ticket kapatılamadı: transcript kanalı ayarlanmamış (ticketLogChannelId veya transcriptLogChannel). Kanal silinmedi ve ticket açık kaldı; sorun giderildikten sonra !ticketkapat ile tekrar deneyebilirsiniz.', 15_000);
  const [row] = await db.query("SELECT status FROM tickets WHERE ticket_id = 'TICKET-64000000-1'");
  assert.equal(row.status, 'open');
  assert.equal(fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`).length, 0);
  assert.equal(bot.linesMatching(NO_CHANNEL_LOG, 'stderr').length, 1);
});
