// The member moderation commands (ban, unban, kick, mute, unmute): who may
// run them, the hierarchy, the usage lines, Discord refusing, and what an
// allowed run sends (the call with its audit-log reason, the confirmation
// and the log embed).
import { describe, test } from 'node:test';
import {
  setupMod, run, answerText, requestsSince, logEmbeds, field, assert, waitFor,
  REFUSAL, NOT_MEMBER, ABOVE_INVOKER, ABOVE_BOT, OWNER, EXEMPT, SELF, DISCORD_403, usage,
} from './mod_support.mjs';

const BAN_USAGE = usage('!ban <@üye|ID> [sebep]');
const KICK_USAGE = usage('!kick <@üye|ID> [sebep]');
const MUTE_USAGE = usage('!mute <@üye|ID> <süre: 30s, 10m, 2h, 1d> [sebep]');
const UNMUTE_USAGE = usage('!unmute <@üye|ID>');
const UNBAN_USAGE = usage('!unban <kullanıcı ID> [sebep]');

describe('member moderation commands', { concurrency: true }, () => {
  test('refused, hierarchy, bad arguments and Discord refusing: an answer and no action', async (t) => {
    const { fake, targets } = await setupMod(t, { targets: 3 });
    const ids = fake.ids;
    const [plain] = targets;
    const gid = ids.guild;
    // [author, content, the answer, the action that must not have been sent (method, path)]
    const cases = [
      [ids.member, `!ban <@${plain}>`, REFUSAL, ['PUT', `/guilds/${gid}/bans/${plain}`]],
      [ids.member, `!kick <@${plain}>`, REFUSAL, ['DELETE', `/guilds/${gid}/members/${plain}`]],
      [ids.member, `!mute <@${plain}> 10m`, REFUSAL, ['PATCH', `/guilds/${gid}/members/${plain}`]],
      [ids.mod, '!ban', BAN_USAGE, ['PUT', /\/bans\//]],
      [ids.mod, '!ban ali veli', BAN_USAGE, ['PUT', /\/bans\//]],
      [ids.mod, '!kick <@abc>', KICK_USAGE, ['DELETE', /\/members\//]],
      [ids.mod, `!mute <@${plain}>`, MUTE_USAGE, ['PATCH', /\/members\//]],
      [ids.mod, `!mute <@${plain}> on`, MUTE_USAGE, ['PATCH', /\/members\//]],
      [ids.mod, `!mute <@${plain}> 29g`, '❌ Susturma süresi en çok 28 gün olabilir!', ['PATCH', /\/members\//]],
      [ids.mod, '!unmute', UNMUTE_USAGE, ['PATCH', /\/members\//]],
      [ids.mod, '!unban <@123>', UNBAN_USAGE, ['DELETE', /\/bans\//]],
      [ids.mod, '!ban 123456789012345678', NOT_MEMBER, ['PUT', /\/bans\//]],
      [ids.mod, `!ban <@${ids.owner}>`, OWNER, ['PUT', /\/bans\//]],
      [ids.mod, `!kick <@!${ids.exempt}>`, EXEMPT, ['DELETE', /\/members\//]],
      [ids.mod, `!mute <@${ids.botUser}> 1m`, SELF, ['PATCH', /\/members\//]],
      [ids.mod, `!ban <@${ids.staff}> deneme`, ABOVE_INVOKER, ['PUT', /\/bans\//]],   // equal rank
      [ids.mod, `!kick ${ids.admin}`, ABOVE_INVOKER, ['DELETE', /\/members\//]],       // higher rank
      [ids.staff, `!ban <@${ids.admin}>`, ABOVE_INVOKER, ['PUT', /\/bans\//]],         // staff keep their own rank
      [ids.owner, `!ban <@${ids.high}>`, ABOVE_BOT, ['PUT', /\/bans\//]],              // the owner acts with the bot's rank...
    ];
    for (const [author, content, want, [method, path]] of cases) {
      const { answer, since } = await run(fake, author, content);
      assert.equal(answerText(answer), want, content);
      assert.deepEqual(requestsSince(fake, since, method, path).map((r) => r.path), [], content);
    }

    // ... and may act above its own rank (none), below the bot's.
    const byOwner = await run(fake, ids.owner, `!kick <@${ids.admin}> sahibin kararı`);
    assert.equal(answerText(byOwner.answer), '👢 Üye Atıldı');
    await logEmbeds(fake, byOwner.since);  // posted after the confirmation

    // Discord refusing: the 403 is told, in Turkish, and nothing is logged.
    for (const [content, method, path] of [
      [`!ban <@${targets[1]}>`, 'PUT', `/guilds/${gid}/bans/${targets[1]}`],
      [`!kick <@${targets[1]}>`, 'DELETE', `/guilds/${gid}/members/${targets[1]}`],
      [`!mute <@${targets[1]}> 5dk`, 'PATCH', `/guilds/${gid}/members/${targets[1]}`],
    ]) {
      fake.failNext({ method, path }, { status: 403, json: { message: 'Missing Permissions', code: 50013 } });
      const { answer, since } = await run(fake, ids.mod, content);
      assert.equal(answerText(answer), DISCORD_403, content);
      assert.equal(requestsSince(fake, since, 'POST', `/channels/${ids.log}/messages`).length, 0, content);
    }
    fake.assertNoViolations();
  });

  test('ban, kick, mute, unmute and unban act with the reason in the audit log and log an embed', async (t) => {
    const { fake, targets } = await setupMod(t, { targets: 3 });
    const ids = fake.ids;
    const gid = ids.guild;
    const [a, b, c] = targets;
    const who = 'denetci (' + ids.mod + ')';
    // [content, method, path, audit reason, confirmation title, log title]
    const cases = [
      [`!ban <@${a}> reklam yapıyor`, 'PUT', `/guilds/${gid}/bans/${a}`, `${who}: reklam yapıyor`, '🔨 Üye Yasaklandı', '🔨 Üye Yasaklandı'],
      [`!unban ${a} itiraz kabul`, 'DELETE', `/guilds/${gid}/bans/${a}`, `${who}: itiraz kabul`, '✅ Yasak Kaldırıldı', '✅ Yasak Kaldırıldı'],
      [`!kick <@!${b}>`, 'DELETE', `/guilds/${gid}/members/${b}`, who, '👢 Üye Atıldı', '👢 Üye Atıldı'],
      [`!MUTE ${c} 2h küfür ve hakaret`, 'PATCH', `/guilds/${gid}/members/${c}`, `${who}: küfür ve hakaret`, '🔇 Üye Susturuldu', '🔇 Üye Susturuldu'],
      [`!unmute <@${c}>`, 'PATCH', `/guilds/${gid}/members/${c}`, who, '🔊 Susturma Kaldırıldı', '🔊 Susturma Kaldırıldı'],
    ];
    for (const [content, method, path, reason, confirmation, logTitle] of cases) {
      const { answer, since } = await run(fake, ids.mod, content);
      assert.equal(answerText(answer), confirmation, content);
      const [call] = requestsSince(fake, since, method, path);
      assert.ok(call, `${content}: ${method} ${path}`);
      assert.equal(call.auditLogReason, reason, content);
      const [log] = await logEmbeds(fake, since);
      assert.equal(log.title, logTitle);
      assert.equal(field(log, 'Moderatör'), `<@${ids.mod}> (denetci)`);
      assert.ok(log.timestamp, 'the log embed carries the time');
    }
    // The effects at the fake.
    assert.ok(!fake.model.members.has(a) && !fake.model.bans.has(a), 'banned, then unbanned');
    assert.ok(!fake.model.members.has(b), 'kicked');
    assert.equal(fake.model.members.get(c).communication_disabled_until, null, 'muted, then unmuted');
    const mute = fake.requestsMatching((r) => r.method === 'PATCH' && r.json?.communication_disabled_until)[0];
    const ahead = Date.parse(mute.json.communication_disabled_until) - Date.now();
    assert.ok(ahead > 7000_000 && ahead < 7300_000, `two hours ahead (${ahead} ms)`);
    // A second unban: the user is not banned.
    const again = await run(fake, ids.mod, `!unban ${a}`);
    assert.equal(answerText(again.answer), '❌ Bu kullanıcı yasaklı değil!');
    fake.assertNoViolations();
  });

  test('the cooldown holds back a quick second command of a moderator, not of staff, with a notice that vanishes', async (t) => {
    const { fake, targets } = await setupMod(t, { targets: 2, config: { commandCooldown: 30 } });
    const ids = fake.ids;
    const first = await run(fake, ids.mod, `!mute <@${targets[0]}> 1m`);
    assert.equal(answerText(first.answer), '🔇 Üye Susturuldu');
    const second = await run(fake, ids.mod, `!mute <@${targets[1]}> 1m`);
    assert.match(second.answer.content, new RegExp(`^<@${ids.mod}>, komutları bu kadar hızlı kullanamazsın; (29|30) saniye bekle\\.$`));
    assert.equal(requestsSince(fake, second.since, 'PATCH', `/guilds/${ids.guild}/members/${targets[1]}`).length, 0);
    const noticeId = await waitFor(() => fake.responseOf(second.posts[0])?.id);
    await waitFor(() => fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${ids.general}/messages/${noticeId}`).length,
      { what: 'the notice to vanish', timeoutMs: 10_000 });
    // Staff are not held back.
    for (const target of targets) {
      const byStaff = await run(fake, ids.staff, `!unmute <@${target}>`);
      assert.equal(answerText(byStaff.answer), '🔊 Susturma Kaldırıldı');
    }
  });
});
