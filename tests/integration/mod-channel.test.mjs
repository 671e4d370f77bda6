// Channel, server and role commands: temizle, temizlebot, slowmode,
// slowmodeac, sunucukilit, sunucukilitac, rolver, rolal.
import { describe, test } from 'node:test';
import {
  setupMod, run, answerText, requestsSince, logEmbeds, field, assert, waitFor, newUserId, postsTo,
  REFUSAL, ABOVE_INVOKER, DISCORD_403, usage,
} from './mod_support.mjs';
import { fixedSnowflake } from '../fake/snowflake.mjs';
import { deletesOf, messageCount, settle } from './bot_support.mjs';

// Puts a message into the fake's channel history without an event, `ageMs`
// old. (Its ID is made for that time: the fake's own IDs only grow.)
let seq = 0;
function oldMessage(fake, channelId, { ageMs = 60_000, bot = false } = {}) {
  const authorId = bot ? newUserId() : fake.ids.member;
  const at = Date.now() - ageMs;
  const d = fake.messagePayload({ channelId, authorId, content: 'eski mesaj', at, id: fixedSnowflake(at, 2048 + (seq++ % 2048)) });
  if (bot) d.author.bot = true;
  const stored = structuredClone(d);
  delete stored.guild_id;
  delete stored.member;
  fake.model.storeMessage(stored);
  return d.id;
}

describe('channel, server and role commands', { concurrency: true }, () => {
  test('temizle: Bulk Delete for the young messages, one by one for the old, never the command among them', async (t) => {
    const { fake } = await setupMod(t);
    const ids = fake.ids;
    const ch = ids.welcome;
    const old = [oldMessage(fake, ch, { ageMs: 20 * 86400_000 }), oldMessage(fake, ch, { ageMs: 15 * 86400_000 })];
    const young = [];
    for (let i = 5; i >= 1; i--) young.push(oldMessage(fake, ch, { ageMs: i * 60_000 }));

    const { message, since, answer } = await run(fake, ids.mod, '!temizle 6', { channelId: ch });
    assert.equal(answerText(answer), '🧹 Mesajlar Silindi');
    assert.equal(answer.embeds[0].description, '6 mesaj silindi.');
    const [list] = requestsSince(fake, since, 'GET', `/channels/${ch}/messages`);
    assert.deepEqual(list.query, { limit: '6', before: message.id });
    const [bulk] = requestsSince(fake, since, 'POST', `/channels/${ch}/messages/bulk-delete`);
    assert.deepEqual([...bulk.json.messages].sort(), [...young].sort());
    assert.match(bulk.auditLogReason, new RegExp(`^denetci \\(${ids.mod}\\): !temizle$`));
    assert.equal(deletesOf(fake, ch, old[1]).length, 1, 'the newer old message alone');
    assert.equal(deletesOf(fake, ch, old[0]).length, 0, 'the older one was not asked for');
    assert.equal(deletesOf(fake, ch, message.id).length, 1, 'the command itself');
    const confirmation = await waitFor(() => fake.responseOf(postsTo(fake, ch, since)[0])?.id);
    await waitFor(() => deletesOf(fake, ch, confirmation).length, { what: 'the confirmation to vanish', timeoutMs: 10_000 });

    // One message: Delete Message, no bulk.
    const single = oldMessage(fake, ch);
    const one = await run(fake, ids.mod, '!temizle 1', { channelId: ch });
    assert.equal(requestsSince(fake, one.since, 'POST', `/channels/${ch}/messages/bulk-delete`).length, 0);
    assert.equal(deletesOf(fake, ch, single).length, 1);
    fake.assertNoViolations();
  });

  test('temizlebot deletes only bot messages; refusals, usage lines and a 403', async (t) => {
    const { fake } = await setupMod(t);
    const ids = fake.ids;
    const ch = ids.goodbye;
    const bots = [oldMessage(fake, ch, { bot: true }), oldMessage(fake, ch), oldMessage(fake, ch, { bot: true })];
    const { since, answer } = await run(fake, ids.staff, '!temizlebot', { channelId: ch });
    assert.equal(answer.embeds[0].description, '2 bot mesajı silindi.');
    const [list] = requestsSince(fake, since, 'GET', `/channels/${ch}/messages`);
    assert.equal(list.query.limit, '100');
    const [bulk] = requestsSince(fake, since, 'POST', `/channels/${ch}/messages/bulk-delete`);
    assert.deepEqual([...bulk.json.messages].sort(), [bots[0], bots[2]].sort());
    assert.equal(deletesOf(fake, ch, bots[1]).length, 0);

    // [author, content, answer]
    const cases = [
      [ids.member, '!temizle 5', REFUSAL],
      [ids.member, '!temizlebot', REFUSAL],
      [ids.mod, '!temizle', usage('!temizle <1-100>')],
      [ids.mod, '!temizle 0', usage('!temizle <1-100>')],
      [ids.mod, '!temizle 101', usage('!temizle <1-100>')],
      [ids.mod, '!temizle beş', usage('!temizle <1-100>')],
      [ids.mod, '!temizlebot 1 2', usage('!temizlebot [1-100]')],
    ];
    for (const [author, content, want] of cases) {
      const r = await run(fake, author, content, { channelId: ch });
      assert.equal(answerText(r.answer), want, content);
      assert.equal(requestsSince(fake, r.since, 'POST', /bulk-delete/).length, 0, content);
    }
    oldMessage(fake, ch);
    oldMessage(fake, ch);
    fake.failNext({ method: 'POST', path: `/channels/${ch}/messages/bulk-delete` }, { status: 403, json: { message: 'Missing Permissions', code: 50013 } });
    const refused = await run(fake, ids.mod, '!temizle 2', { channelId: ch });
    assert.equal(answerText(refused.answer), DISCORD_403);
  });

  test('slowmode and slowmodeac set the channel\'s rate_limit_per_user', async (t) => {
    const { fake } = await setupMod(t);
    const ids = fake.ids;
    const ch = ids.general;
    // [author, content, answer, the value sent (undefined: no call)]
    const cases = [
      [ids.mod, '!slowmode 30', '🐢 Yavaş Mod Açıldı', 30],
      [ids.mod, '!slowmodeac', '🐇 Yavaş Mod Kapatıldı', 0],
      [ids.staff, '!slowmode 21600', '🐢 Yavaş Mod Açıldı', 21600],
      [ids.mod, '!slowmode 0', '🐇 Yavaş Mod Kapatıldı', 0],
      [ids.member, '!slowmode 10', REFUSAL, undefined],
      [ids.mod, '!slowmode 21601', usage('!slowmode <0-21600 saniye>'), undefined],
      [ids.mod, '!slowmode', usage('!slowmode <0-21600 saniye>'), undefined],
      [ids.mod, '!slowmodeac 5', usage('!slowmodeac'), undefined],
    ];
    for (const [author, content, want, value] of cases) {
      const r = await run(fake, author, content, { channelId: ch });
      assert.equal(answerText(r.answer), want, content);
      const calls = requestsSince(fake, r.since, 'PATCH', `/channels/${ch}`);
      assert.deepEqual(calls.map((c) => c.json), value === undefined ? [] : [{ rate_limit_per_user: value }], content);
      if (value !== undefined) assert.equal(fake.model.channels.get(ch).rate_limit_per_user, value);
    }
    fake.failNext({ method: 'PATCH', path: `/channels/${ch}` }, { status: 403, json: { message: 'Missing Permissions', code: 50013 } });
    const refused = await run(fake, ids.mod, '!slowmode 5', { channelId: ch });
    assert.equal(answerText(refused.answer), DISCORD_403);
    fake.assertNoViolations();
  });

  test('sunucukilit locks, sunucukilitac after a raid lets a member write again', async (t) => {
    const { fake, db } = await setupMod(t, { config: { antiRaidEnabled: true, raidMemberThreshold: 2, raidTimeWindow: 30 } });
    const ids = fake.ids;
    const refused = await run(fake, ids.mod, '!sunucukilit');   // Manage Channels is not Administrator
    assert.equal(answerText(refused.answer), REFUSAL);

    const locked = await run(fake, ids.admin, '!sunucukilit baskın var');
    assert.equal(answerText(locked.answer), '🔒 Sunucu Kilitlendi');
    const [log] = await logEmbeds(fake, locked.since);
    assert.equal(field(log, 'Sebep'), 'baskın var');
    const writer = newUserId();
    const blocked = fake.sendMessage({ authorId: writer, content: 'merhaba' });
    await waitFor(() => deletesOf(fake, ids.general, blocked.id).length, { what: 'the locked-out message deleted' });

    const opened = await run(fake, ids.owner, '!sunucukilitac');
    assert.equal(answerText(opened.answer), '🔓 Sunucu Kilidi Açıldı');
    fake.sendMessage({ authorId: writer, content: 'yeniden merhaba' });
    await waitFor(async () => (await messageCount(db, writer)) === 1, { what: 'the member counted again' });

    // A raid locks it; the owner's unlock goes through the lock and clears the tracker.
    fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload());
    fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload());
    await waitFor(() => postsTo(fake, ids.log).some((r) => r.json?.embeds?.[0]?.title === '🚨 RAID TESPİT EDİLDİ!'), { what: 'the raid' });
    const during = fake.sendMessage({ authorId: writer, content: 'kilitte' });
    await waitFor(() => deletesOf(fake, ids.general, during.id).length);
    const unlock = await run(fake, ids.owner, '!sunucukilitac');
    assert.equal(deletesOf(fake, ids.general, unlock.message.id).length, 0);
    fake.sendMessage({ authorId: writer, content: 'kilit bitti' });
    await waitFor(async () => (await messageCount(db, writer)) === 2, { what: 'the member writing after the raid' });
    // The tracker was cleared: one more join is no raid.
    const raidsBefore = postsTo(fake, ids.log).filter((r) => r.json?.embeds?.[0]?.title === '🚨 RAID TESPİT EDİLDİ!').length;
    fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload());
    await settle(fake, db);
    assert.equal(postsTo(fake, ids.log).filter((r) => r.json?.embeds?.[0]?.title === '🚨 RAID TESPİT EDİLDİ!').length, raidsBefore);
  });

  test('rolver and rolal: one role_logs row with the moderator, and the refusals', async (t) => {
    const { fake, db, targets } = await setupMod(t, { targets: 1, roles: { event: { name: 'Etkinlik', position: 1 } } });
    const ids = fake.ids;
    const [x] = targets;
    const given = await run(fake, ids.mod, `!rolver <@${x}> <@&${ids.event}>`);
    assert.equal(answerText(given.answer), '➕ Rol Verildi');
    const [put] = requestsSince(fake, given.since, 'PUT', `/guilds/${ids.guild}/members/${x}/roles/${ids.event}`);
    assert.equal(put.auditLogReason, `denetci (${ids.mod})`);
    assert.ok(fake.model.members.get(x).roles.includes(ids.event));
    const taken = await run(fake, ids.mod, `!rolal ${x} ${ids.event}`);
    assert.equal(answerText(taken.answer), '➖ Rol Alındı');
    assert.ok(!fake.model.members.get(x).roles.includes(ids.event));
    await settle(fake, db);
    const rows = await db.query('SELECT action_type, role_name, moderator_id, moderator_username FROM role_logs WHERE user_id = ? ORDER BY action_type', [x]);
    assert.deepEqual(rows.map((r) => ({ ...r })), [
      { action_type: 'add', role_name: 'Etkinlik', moderator_id: ids.mod, moderator_username: 'denetci' },
      { action_type: 'remove', role_name: 'Etkinlik', moderator_id: ids.mod, moderator_username: 'denetci' },
    ]);
    // The member-update log posted no embed of its own for them.
    assert.deepEqual(postsTo(fake, ids.log, given.since).map((r) => r.json.embeds[0].title), ['➕ Rol Verildi', '➖ Rol Alındı']);

    // [author, content, answer]
    const cases = [
      [ids.member, `!rolver <@${x}> ${ids.event}`, REFUSAL],
      [ids.mod, `!rolver <@${x}>`, usage('!rolver <@üye|ID> <@rol|ID>')],
      [ids.mod, `!rolal <@${x}> rol`, usage('!rolal <@üye|ID> <@rol|ID>')],
      [ids.mod, `!rolver <@${x}> 123456789012345678`, '❌ Bu rol bulunamadı!'],
      [ids.mod, `!rolver <@${x}> ${ids.guild}`, '❌ Bu rol bulunamadı!'],
      [ids.mod, `!rolver <@${x}> <@&${ids.staffRole2}>`, '❌ Bu rol senin rolünden düşük değil, bu rolü veremez ya da alamazsın!'],
      [ids.owner, `!rolver <@${x}> <@&${ids.botRole}>`, '❌ Bu rol benim rolümden düşük değil, bu rolü veremem ya da alamam!'],
      [ids.mod, `!rolver <@${ids.staff}> <@&${ids.event}>`, ABOVE_INVOKER],
      [ids.mod, `!rolal <@${x}> <@&${ids.event}>`, 'ℹ️ Bu kullanıcıda bu rol yok.'],
    ];
    for (const [author, content, want] of cases) {
      const r = await run(fake, author, content);
      assert.equal(answerText(r.answer), want, content);
      assert.equal(requestsSince(fake, r.since, 'PUT', /\/roles\//).length + requestsSince(fake, r.since, 'DELETE', /\/roles\//).length, 0, content);
    }
    fake.failNext({ method: 'PUT', path: new RegExp(`/roles/${ids.event}$`) }, { status: 403, json: { message: 'Missing Permissions', code: 50013 } });
    const refused = await run(fake, ids.mod, `!rolver <@${x}> ${ids.event}`);
    assert.equal(answerText(refused.answer), DISCORD_403);
    // The owner gives a role above the owner's own rank (none), below the bot's.
    const byOwner = await run(fake, ids.owner, `!rolver <@${x}> <@&${ids.staffRole2}>`);
    assert.equal(answerText(byOwner.answer), '➕ Rol Verildi');
    fake.assertNoViolations();
  });
});
