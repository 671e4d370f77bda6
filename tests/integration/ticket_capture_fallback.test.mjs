// When the bot cannot read the open tickets at the start, no ticket message
// is lost: each message's write looks its channel up in the database
// instead, as long as the read keeps failing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesk, stopDesk, say, waitForStored } from './ticket_common.mjs';

// A tickets table from an older schema without the row number: the ticket
// look-up by channel works on it, the start-up read of the open tickets
// (which orders by it) fails.
const OLD_TICKETS_DDL = `CREATE TABLE tickets (
  ticket_id VARCHAR(255) NOT NULL UNIQUE, user_id VARCHAR(255) NOT NULL, channel_id VARCHAR(255) NOT NULL,
  ticket_type VARCHAR(255) NOT NULL, status VARCHAR(50) DEFAULT 'open',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP, closed_at DATETIME NULL, closed_by VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci`;
const LOAD_FAILED = /Açık ticket kanalları yüklenemedi, ticket mesajları yüklenene dek veritabanından aranacak: /;

test('a failed read of the open tickets falls back to the look-up per message', async () => {
  const desk = await startDesk({
    prepare: async (fake, db) => {
      await db.query(OLD_TICKETS_DDL);
      await db.query("INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type) VALUES ('T-eski', ?, ?, 'sales')",
        [fake.ids.member, fake.ids.welcome]);
    },
  });
  try {
    const { fake, db, bot } = desk;
    await bot.waitForLine(LOAD_FAILED, { stream: 'stderr' });
    const d = say(fake, fake.ids.member, fake.ids.welcome, 'okunamayan ticket listesine rağmen');
    say(fake, fake.ids.member, fake.ids.general, 'sıradan kanal');
    await waitForStored(db, 'T-eski', 1);
    await bot.idle();
    const rows = await db.query('SELECT message_id FROM ticket_messages');
    assert.deepEqual(rows.map((r) => r.message_id), [d.id]);
    // Logged once, however often it is tried again.
    assert.equal(bot.linesMatching(LOAD_FAILED, 'stderr').length, 1);
  } finally {
    await stopDesk(desk);
  }
});
