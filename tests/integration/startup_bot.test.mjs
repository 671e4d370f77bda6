// Start-up and orderly stop of the real program, the bad-word list load,
// and a wrong token.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startFake, createDatabase, startBot } from '../lib/harness.mjs';
import { setup, waitFor, newUserId, messageCount, deletesOf, settle, LOG_LINE } from './bot_support.mjs';

describe('start-up', { concurrency: true }, () => {
  test('identifies with intents 34435, sets the first presence, stops in order with exit 0', async (t) => {
    const fake = await startFake();
    const db = await createDatabase();
    t.after(async () => { await fake.close(); await db.drop(); });
    const bot = await startBot({ fake, db, config: { siteAddress: 'muhafiz.example' } });
    await fake.waitForReady(5000);
    assert.equal(fake.identifies.length, 1);
    const identify = fake.identifies[0].d ?? fake.identifies[0];
    assert.equal(identify.intents, 34435);
    assert.equal(identify.token, fake.token);

    // The first presence goes out at once.
    const presence = await waitFor(() => fake.gatewayLog.find((p) => p.op === 3), { what: 'first presence' });
    assert.deepEqual(presence.d, {
      since: null,
      activities: [{ name: 'muhafiz.example - Sistemler Aktif', type: 0 }],
      status: 'online',
      afk: false,
    });
    assert.deepEqual(bot.stdout, ['✅ Bot başlatılıyor...', "✅ Bot hazır! Çıkmak için CTRL+C'ye basın."]);

    // Tables exist once the bot is up.
    const tables = (await db.query('SHOW TABLES')).map((r) => Object.values(r)[0]).sort();
    assert.deepEqual(tables, ['badwords', 'command_stats', 'message_logs', 'role_logs', 'server_growth', 'sovus',
      'ticket_messages', 'tickets', 'user_stats', 'user_warns', 'voice_logs', 'warns', 'authorized_users',
      'bot_state', 'applied_writes'].sort());

    const { code, signal } = await bot.stop();
    assert.equal(signal, null);
    assert.equal(code, 0);
    const closes = fake.clientCloses;
    assert.equal(closes.length, 1);
    assert.equal(closes[0].code, 1000);
    // A clean start logs only the slash commands' registration.
    assert.deepEqual(bot.stderr.filter((l) => !/ Slash komutları kaydedildi: \d+ komut$/.test(l)), []);
  });

  test('a wrong token: the progress line, then "Bot başlatılamadı:" and exit 1', async (t) => {
    const fake = await startFake();
    const db = await createDatabase();
    t.after(async () => { await fake.close(); await db.drop(); });
    const bot = await startBot({ fake, db, config: { token: 'yanlis-token' }, waitReady: false });
    const { code } = await bot.exited;
    assert.equal(code, 1);
    assert.deepEqual(bot.stdout, ['✅ Bot başlatılıyor...']);
    assert.equal(bot.stderr.length, 1, bot.stderr.join('\n'));
    assert.match(bot.stderr[0], LOG_LINE);
    assert.match(bot.stderr[0].replace(LOG_LINE, ''), /^Bot başlatılamadı:\S/);
    assert.equal(fake.identifies.length, 0);
  });

  test('a bad-word table that cannot be read leaves the filter off for the run', async (t) => {
    const { fake, db, bot } = await setup(t, {
      beforeStart: async (d) => {
        // Already there with other columns: left untouched, the read fails.
        await d.query('CREATE TABLE badwords (id INT PRIMARY KEY, kelime VARCHAR(255))');
        await d.query("INSERT INTO badwords VALUES (1, 'kötü')");
      },
    });
    const line = await bot.waitForLine(/Küfür listesi yüklenirken hata: /, { stream: 'stderr' });
    assert.match(line, new RegExp(LOG_LINE.source + 'Küfür listesi yüklenirken hata: \\S'));
    const a = newUserId();
    const m = fake.sendMessage({ authorId: a, content: 'kötü' });
    await waitFor(async () => (await messageCount(db, a)) === 1);
    assert.equal(deletesOf(fake, m.channel_id, m.id).length, 0);
  });

  test('the bad-word list is read once: a word added while running has no effect', async (t) => {
    const { fake, db } = await setup(t, { badWords: ['eski'] });
    await db.query("INSERT INTO badwords (word, added_by) VALUES ('yeni', 'test')");
    const a = newUserId();
    fake.sendMessage({ authorId: a, content: 'yeni kelime' });
    await waitFor(async () => (await messageCount(db, a)) === 1);
    const b = newUserId();
    const m = fake.sendMessage({ authorId: b, content: 'ESKİ kelime' });
    await waitFor(() => deletesOf(fake, m.channel_id, m.id).length);
    await settle(fake, db);
  });
});
