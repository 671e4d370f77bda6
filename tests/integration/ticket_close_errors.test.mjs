// Closing a ticket when something goes wrong: the channel could not be
// deleted (the ticket is then closed already), the database refuses the
// closing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep } from '../lib/harness.mjs';
import { startDesk, stopDesk, say, postsTo, openTicket, waitForText } from './ticket_common.mjs';

const OPENER1 = '520000000000000001';
const OPENER2 = '530000000000000002';
const NOTICE = '⏳ 5 saniye içerisinde talebiniz kapatılıyor..';

let desk, fake, db, bot;

before(async () => {
  desk = await startDesk({ members: [{ id: OPENER1, username: 'birinci' }, { id: OPENER2, username: 'ikinci' }] });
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
  await sleep(300);
  assert.equal(postsTo(fake, channelId).filter((r) => r.json?.content === NOTICE).length, 1);
});

test('a closing the database refuses leaves the ticket open and its channel in place', async () => {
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
  await sleep(300);
  const [row] = await db.query('SELECT status, closed_by FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.deepEqual([row.status, row.closed_by], ['open', null]);
  assert.equal(fake.requestsMatching((r) => r.path === `/channels/${channelId}/messages` && r.method === 'GET').length, 0, 'no transcript');
  assert.equal(fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`).length, 0);
  assert.ok(fake.model.channels.has(channelId));
});
