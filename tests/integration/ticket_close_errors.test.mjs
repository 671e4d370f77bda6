// Closing a ticket when something goes wrong: the channel could not be
// deleted (the ticket is then closed already), the database refuses the
// closing or cannot be read, the transcript cannot be delivered. The
// channel goes only once its record is safe.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesk, stopDesk, say, postsTo, openTicket, waitForText } from './ticket_common.mjs';

const OPENER1 = '520000000000000001';
const OPENER2 = '530000000000000002';
const OPENER3 = '540000000000000003';
const OPENER4 = '550000000000000004';
const OPENER5 = '560000000000000005';
const NOTICE = '⏳ 5 saniye içerisinde talebiniz kapatılıyor..';

let desk, fake, db, bot;

before(async () => {
  desk = await startDesk({ members: [{ id: OPENER1, username: 'birinci' }, { id: OPENER2, username: 'ikinci' }, { id: OPENER3, username: 'ucuncu' }, { id: OPENER4, username: 'dorduncu' }, { id: OPENER5, username: 'besinci' }] });
  ({ fake, db, bot } = desk);
});

after(async () => {
  if (desk) await stopDesk(desk);
});

test('a ticket whose channel survived its closing answers "already closed"', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER1);
  const deletion = { method: 'DELETE', path: `/channels/${channelId}` };
  fake.failNext(deletion, { status: 500 });
  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  await waitForText(fake, channelId, NOTICE);
  const del = await fake.waitForRequest((r) => r.method === deletion.method && r.path === deletion.path, 15_000);
  assert.equal(del.status, 500);
  assert.equal(postsTo(fake, fake.ids.transcripts).length, 1, 'the transcript went out before');
  const [row] = await db.query('SELECT status FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.equal(row.status, 'closed');

  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  await waitForText(fake, channelId, '❌ Bu ticket zaten kapatılmış!');
  await bot.idle();
  assert.equal(postsTo(fake, channelId).filter((r) => r.json?.content === NOTICE).length, 1);
});

test('a closing the database refuses leaves the ticket open and its channel in place', async () => {
  const uploads = postsTo(fake, fake.ids.transcripts).length;
  const { channelId, ticketId } = await openTicket(fake, db, OPENER2);
  await db.query("CREATE TRIGGER refuse_close BEFORE UPDATE ON tickets FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kapatma engellendi'");
  try {
    say(fake, fake.ids.staff, channelId, '!ticketkapat');
    const notice = await waitForText(fake, channelId, NOTICE);
    const error = await waitForText(fake, channelId, '❌ Ticket kapatılırken bir hata oluştu!', 15_000);
    assert.ok(error.at - notice.at >= 4990, `${Math.round(error.at - notice.at)} ms after the notice`);
    await bot.waitForLine(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Ticket kapatma hatası: .*kapatma engellendi/, { stream: 'stderr' });
  } finally {
    await db.query('DROP TRIGGER refuse_close');
  }
  await bot.idle();
  const [row] = await db.query('SELECT status, closed_by FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.deepEqual([row.status, row.closed_by], ['open', null]);
  // The transcript went out first; a later closing sends it again.
  assert.equal(postsTo(fake, fake.ids.transcripts).length, uploads + 1);
  assert.equal(fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`).length, 0);
  assert.ok(fake.model.channels.has(channelId));
});

const KEPT = /^❌ Ticket kapatılamadı: (.+)\. Kanal silinmedi ve ticket açık kaldı; sorun giderildikten sonra !ticketkapat ile tekrar deneyebilirsiniz\.$/;
const keptNotice = (channelId) => fake.waitForRequest((r) => postsTo(fake, channelId).includes(r) && KEPT.test(r.json?.content ?? ''), 15_000);

test('a transcript that reaches nowhere keeps the channel and the ticket; the next closing succeeds', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER3);
  say(fake, OPENER3, channelId, 'kaybolmasın');
  const refused = { status: 403, json: { message: 'Missing Permissions', code: 50013 } };
  // The upload and the first part of the text fallback are refused.
  fake.failNext({ method: 'POST', path: `/channels/${fake.ids.transcripts}/messages` }, { ...refused, times: 2 });
  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  const notice = await keptNotice(channelId);
  assert.equal(KEPT.exec(notice.json.content)[1], 'transcript, transcript kanalına gönderilemedi');
  await bot.waitForLine(/Ticket transcript gönderme hatası: .+/, { stream: 'stderr' });
  await bot.waitForLine(/Ticket kapatılamadı \(TICKET-[^)]+\): transcript/, { stream: 'stderr' });
  await bot.idle();
  const [row] = await db.query('SELECT status FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.equal(row.status, 'open');
  assert.ok(fake.model.channels.has(channelId));
  assert.equal(fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`).length, 0);

  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 15_000);
  const upload = postsTo(fake, fake.ids.transcripts).at(-1);
  assert.equal(upload.status, 200);
  assert.ok(upload.multipart[1].data.toString('utf8').includes('kaybolmasın'));
  const [after] = await db.query('SELECT status FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.equal(after.status, 'closed');
});

test('a message fetch that fails keeps the channel and the ticket', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER4);
  fake.failNext({ method: 'GET', path: `/channels/${channelId}/messages` }, { status: 403, json: { message: 'Missing Access', code: 50001 } });
  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  const notice = await keptNotice(channelId);
  assert.equal(KEPT.exec(notice.json.content)[1], "kanalın mesajları Discord'dan alınamadı");
  await bot.waitForLine(/Ticket transcript mesajları alınırken hata: .+/, { stream: 'stderr' });
  const [row] = await db.query('SELECT status FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.equal(row.status, 'open');
  assert.ok(fake.model.channels.has(channelId));
});

test('a ticket lookup the database cannot answer is not taken for "no ticket here"', async () => {
  await db.query('RENAME TABLE tickets TO tickets_kapali');
  try {
    say(fake, fake.ids.staff, fake.ids.general, '!ticketkapat');
    await waitForText(fake, fake.ids.general, '❌ Ticket kaydı veritabanından okunamadı; lütfen biraz sonra tekrar deneyin.');
    await bot.waitForLine(/Ticket aranırken veritabanı hatası: .+/, { stream: 'stderr' });
  } finally {
    await db.query('RENAME TABLE tickets_kapali TO tickets');
  }
  assert.equal(postsTo(fake, fake.ids.general).filter((r) => r.json?.content === '❌ Bu kanalda açık bir ticket bulunamadı!').length, 0);
});

test('a second closing command during the wait does not close the ticket twice', async () => {
  const { channelId, ticketId } = await openTicket(fake, db, OPENER5);
  const uploads = postsTo(fake, fake.ids.transcripts).length;
  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  await waitForText(fake, channelId, NOTICE);
  say(fake, OPENER5, channelId, '!ticketkapat');
  await waitForText(fake, channelId, '⏳ Bu ticket zaten kapatılıyor.');
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 15_000);
  await bot.idle();
  assert.equal(postsTo(fake, fake.ids.transcripts).length, uploads + 1, 'one transcript');
  assert.equal(postsTo(fake, channelId).filter((r) => r.json?.content === NOTICE).length, 1);
  const [row] = await db.query('SELECT status, closed_by FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.deepEqual([row.status, row.closed_by], ['closed', fake.ids.staff]);
});
