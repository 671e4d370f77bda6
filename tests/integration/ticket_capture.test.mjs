// The live capture of ticket messages: the bot knows the open tickets'
// channels without asking the database per message, across a restart too,
// and a message anywhere else queues no write.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBot } from '../lib/harness.mjs';
import { startDesk, stopDesk, say, openTicket, waitForStored } from './ticket_common.mjs';

const OPENER = '570000000000000001';
const SECOND = '570000000000000002';
const CONFIG = { metricsAddress: '127.0.0.1:0' };

let desk;

before(async () => {
  desk = await startDesk({ members: [{ id: OPENER, username: 'kayit.uye' }, { id: SECOND, username: 'ikinci.uye' }], config: CONFIG });
});

after(async () => {
  if (desk) await stopDesk(desk);
});

async function writesQueued(bot) {
  const line = bot.linesMatching(/Metrikler http:\/\/\S+\/metrics adresinde/, 'stderr').at(-1)
    ?? await bot.waitForLine(/Metrikler http:\/\/\S+\/metrics adresinde/, { stream: 'stderr' });
  const base = /http:\/\/\S+(?=\/metrics)/.exec(line)[0];
  const text = await (await fetch(`${base}/metrics`)).text();
  const m = /^muhafiz_database_writes_total (\d+)$/m.exec(text);
  assert.ok(m, 'the writes counter is served');
  return Number(m[1]);
}

test('a message outside the open tickets queues no write; one in a ticket queues its store', async () => {
  const { fake, db, bot } = desk;
  const { channelId, ticketId } = await openTicket(fake, db, OPENER);
  await bot.idle();
  const before = await writesQueued(bot);
  for (let i = 0; i < 20; i++) say(fake, fake.ids.member, fake.ids.general, `sıradan mesaj ${i}`);
  await bot.idle();
  assert.equal(await writesQueued(bot), before, 'ordinary messages queue no ticket write');

  say(fake, OPENER, channelId, 'ticket mesajı');
  await waitForStored(db, ticketId, 1);
  await bot.idle();
  assert.equal(await writesQueued(bot), before + 1);
});

test('a ticket opened before a restart still has its messages stored after it', async () => {
  const { fake, db } = desk;
  const { channelId, ticketId } = await openTicket(fake, db, SECOND);
  say(fake, SECOND, channelId, 'yeniden başlatmadan önce');
  await waitForStored(db, ticketId, 1);
  await desk.bot.stop();

  desk.bot = await startBot({ fake, db, config: { siteAddress: 'destek.muhafiz.example', ...CONFIG } });
  const d = say(fake, SECOND, channelId, 'yeniden başlatmadan sonra');
  await waitForStored(db, ticketId, 2);
  const rows = await db.query('SELECT message_id FROM ticket_messages WHERE ticket_id = ?', [ticketId]);
  assert.ok(rows.some((r) => r.message_id === d.id));
  // The read succeeded: no fall-back to the per-message look-up.
  assert.equal(desk.bot.linesMatching(/Açık ticket kanalları yüklenemedi/, 'stderr').length, 0);
});
