// Slash commands: registration of the guild's application commands at
// start (only when Discord's list differs), and commands run as slash
// commands with typed options: the same effect, checks and texts as the
// typed `!` form, deferred within Discord's 3 seconds, refusals and usage
// errors only for the member (ephemeral), counted under the same word.
import { describe, test } from 'node:test';
import { startBot } from '../lib/harness.mjs';
import {
  setupMod, run, answerText, requestsSince, assert, waitFor,
  REFUSAL, usage,
} from './mod_support.mjs';
import { commandCount } from './bot_support.mjs';

const NAME_RULE = /^[-_\p{L}\p{N}\p{sc=Deva}\p{sc=Thai}]{1,32}$/u;
const REGISTERED = /Slash komutları kaydedildi: (\d+) komut/;
const CURRENT = /Slash komutları güncel/;

const commandRoute = (fake) => `/applications/${fake.ids.application}/guilds/${fake.ids.guild}/commands`;
const puts = (fake) => fake.requestsMatching((r) => r.method === 'PUT' && r.path === commandRoute(fake));
const gets = (fake) => fake.requestsMatching((r) => r.method === 'GET' && r.path === commandRoute(fake));

// Runs a slash command and waits until the bot has answered it (`answers`
// messages: edits of the deferred response or follow-ups, default 1);
// returns the interaction's record.
async function slash(fake, bot, userId, name, options = {}, { answers = 1, timeoutMs = 8000, types } = {}) {
  const d = fake.sendCommand(name, options, { userId, types });
  bot.secrets.push(d.token);
  const it = await waitFor(() => {
    const rec = fake.interactionOf(d.id);
    return rec && rec.answers.filter((a) => ['edit', 'followup', 'callback'].includes(a.kind)).length >= answers && rec;
  }, { what: `the answer to /${name}`, timeoutMs });
  return { it, d, since: it.createdAt };
}

// The answers of an interaction after the deferral, as [kind, ephemeral, text].
function answersOf(it) {
  return it.answers.filter((a) => a.kind !== 'defer')
    .map((a) => [a.kind, !!a.ephemeral, a.content || a.embeds?.[0]?.title || '']);
}

describe('slash commands', { concurrency: true }, () => {
  test('registered at the first start, left alone when unchanged, overwritten when Discord holds another list', async (t) => {
    const { fake, db, bot } = await setupMod(t);
    await bot.waitForLine(REGISTERED);
    assert.equal(gets(fake).length, 1);
    assert.equal(puts(fake).length, 1);
    const sent = puts(fake)[0].json;
    const names = sent.map((c) => c.name);
    for (const word of ['ban', 'warnsıfırla', 'sunucubüyüme', 'ençokmesaj', 'ticketpanel', 'ticketkapat', 'toplurol']) {
      assert.ok(names.includes(word), word);
    }
    assert.equal(Number(bot.linesMatching(REGISTERED)[0].match(REGISTERED)[1]), sent.length);
    for (const c of sent) {
      assert.match(c.name, NAME_RULE, c.name);
      assert.equal(c.name, c.name.toLowerCase());
      assert.ok(c.description.length >= 1 && c.description.length <= 100, c.name);
      for (const o of c.options) assert.match(o.name, NAME_RULE, `${c.name} ${o.name}`);
    }
    const byName = Object.fromEntries(sent.map((c) => [c.name, c]));
    assert.equal(byName.ban.default_member_permissions, String(1n << 2n));
    assert.equal(byName.mute.default_member_permissions, String(1n << 40n));
    assert.equal(byName.site.default_member_permissions, null);
    assert.equal(byName.kufurekle.default_member_permissions, '0');
    assert.deepEqual(byName.temizle.options.map((o) => [o.type, o.name, o.required, o.min_value, o.max_value]),
      [[4, 'sayı', true, 1, 100]]);
    assert.deepEqual(byName.rolver.options.map((o) => [o.type, o.name]), [[6, 'üye'], [8, 'rol']]);
    assert.deepEqual(byName.kanalbilgi.options.map((o) => [o.type, o.name, o.required]), [[7, 'kanal', false]]);
    assert.equal(byName.kufurekle.options[0].max_length, 255);
    await bot.stop();

    // The same list: looked at, not sent again.
    const second = await startBot({ fake, db, config: { commandCooldown: 0 } });
    t.after(async () => { try { await second.stop(); } catch { second.kill(); } });
    await second.waitForLine(CURRENT);
    assert.equal(gets(fake).length, 2);
    assert.equal(puts(fake).length, 1);
    await second.stop();

    // Discord holds another list (a description changed, a command of
    // someone else's): overwritten once.
    fake.model.commands[0].description = 'eski açıklama';
    fake.model.commands.push({ ...structuredClone(fake.model.commands[1]), id: '1', name: 'eskikomut' });
    const third = await startBot({ fake, db, config: { commandCooldown: 0 } });
    t.after(async () => { try { await third.stop(); } catch { third.kill(); } });
    await third.waitForLine(REGISTERED);
    assert.equal(puts(fake).length, 2);
    assert.deepEqual(fake.model.commands.map((c) => c.name), names);
    assert.equal(third.linesMatching(/Slash komutları/).length, 1);
    fake.assertNoViolations();
  });

  test('a failed registration is logged with Discord\'s error and the bot keeps running', async (t) => {
    const { fake, bot } = await setupMod(t, {
      beforeStart: async (db, fake) => {
        fake.failNext({ method: 'PUT', path: /\/commands$/ }, { status: 400, json: { message: 'Invalid Form Body', code: 50035 }, times: 1 });
      },
    });
    const line = await bot.waitForLine(/Slash komutları kaydedilemedi: .*50035/);
    assert.ok(!line.includes(fake.token));
    // Commands typed with ! still work.
    const { answer } = await run(fake, fake.ids.owner, '!site');
    assert.match(answerText(answer), /muhafiz\.example\.org/);
  });

  test('typed options run the same action as the typed form, counted under the same word', async (t) => {
    const { fake, db, bot, targets } = await setupMod(t, { targets: 8, roles: { eventRole: { name: 'Etkinlik', position: 1 } } });
    await bot.waitForLine(REGISTERED);
    const ids = fake.ids;
    const gid = ids.guild;
    const who = `denetci (${ids.mod})`;
    // [word, options, typed form, method, path of the effect, its body check]
    const cases = [
      ['ban', (u) => ({ üye: u, sebep: 'reklam yapıyor' }), (u) => `!ban <@${u}> reklam yapıyor`, 'PUT', (u) => `/guilds/${gid}/bans/${u}`],
      ['kick', (u) => ({ üye: u }), (u) => `!kick ${u}`, 'DELETE', (u) => `/guilds/${gid}/members/${u}`],
      ['mute', (u) => ({ üye: u, süre: '10dk', sebep: 'küfür' }), (u) => `!mute <@${u}> 10dk küfür`, 'PATCH', (u) => `/guilds/${gid}/members/${u}`],
      ['rolver', (u) => ({ üye: u, rol: ids.eventRole }), (u) => `!rolver <@${u}> <@&${ids.eventRole}>`, 'PUT', (u) => `/guilds/${gid}/members/${u}/roles/${ids.eventRole}`],
    ];
    let i = 0;
    for (const [word, options, typed, method, path] of cases) {
      const before = await commandCount(db, word);
      const [a, b] = [targets[i++], targets[i++]];
      const byPrefix = await run(fake, ids.mod, typed(a));
      const [prefixCall] = requestsSince(fake, byPrefix.since, method, path(a));
      assert.ok(prefixCall, `${word}: typed form acted`);

      const { it, since } = await slash(fake, bot, ids.mod, word, options(b));
      const [slashCall] = requestsSince(fake, since, method, path(b));
      assert.ok(slashCall, `${word}: slash form acted`);
      const reason = (r) => r.auditLogReason || '';
      assert.equal(reason(slashCall), reason(prefixCall), word);
      assert.equal(reason(slashCall).startsWith(who), true, word);
      if (word === 'mute') assert.ok(slashCall.json.communication_disabled_until, 'a timeout');
      // Deferred publicly first, then the confirmation put into the response.
      assert.deepEqual(it.answers.map((x) => [x.kind, !!x.ephemeral]).slice(0, 2), [['defer', false], ['edit', false]], word);
      assert.equal(answersOf(it)[0][2], answerText(byPrefix.answer), word);
      await waitFor(async () => (await commandCount(db, word)) === before + 2, { what: `${word} counted twice` });
    }

    // Integer, channel and no options: the answers of the typed form.
    for (const [word, options, typed] of [
      ['slowmode', { saniye: 30 }, '!slowmode 30'],
      ['kanalbilgi', { kanal: ids.general }, `!kanalbilgi <#${ids.general}>`],
      ['ençokmesaj', { sayı: 3 }, '!ençokmesaj 3'],
      ['site', {}, '!site'],
      ['sunucubüyüme', { gün: 7 }, '!sunucubüyüme 7'],
    ]) {
      const byPrefix = await run(fake, ids.owner, typed);
      const { it } = await slash(fake, bot, ids.owner, word, options);
      assert.deepEqual(answersOf(it), [['edit', false, answerText(byPrefix.answer)]], word);
      if (word === 'sunucubüyüme') assert.deepEqual(it.answers.at(-1).files, ['sunucu-buyume.png']);
    }
    const slow = fake.requestsMatching((r) => r.method === 'PATCH' && r.path === `/channels/${ids.general}`);
    assert.deepEqual(slow.map((r) => r.json.rate_limit_per_user), [30, 30]);

    // An announcement in this channel is the answer itself: the deferred
    // response is removed again.
    const news = await slash(fake, bot, ids.staff, 'duyuru', { metin: 'yarın bakım var' }, { answers: 0 });
    await waitFor(() => news.it.answers.some((a) => a.kind === 'delete'), { what: 'the deferral removed' });
    assert.deepEqual(news.it.answers.map((a) => [a.kind, !!a.ephemeral]), [['defer', false], ['delete', false]]);
    const [announced] = requestsSince(fake, news.since, 'POST', `/channels/${ids.general}/messages`);
    assert.equal(announced.json.embeds[0].title, '📢 Duyuru');
    assert.equal(announced.json.embeds[0].description, 'yarın bakım var');

    // A boolean option stands for its word (`!toplurol iptal`).
    const job = await slash(fake, bot, ids.owner, 'toplurol', { iptal: true });
    assert.deepEqual(answersOf(job.it), [['edit', false, 'ℹ️ Süren bir toplu rol işi yok.']]);

    // The ticket panel: posted in the channel, the member told privately.
    const panel = await slash(fake, bot, ids.staff, 'ticketpanel');
    assert.deepEqual(answersOf(panel.it), [['edit', true, '✅ Komut çalıştırıldı.']]);
    assert.equal(panel.it.answers[0].ephemeral, true);
    const posted = requestsSince(fake, panel.since, 'POST', `/channels/${ids.general}/messages`);
    assert.equal(posted.length, 1);
    assert.equal(posted[0].json.components[0].components.length, 2);
    fake.assertNoViolations();
    bot.assertNoSecrets();
  });

  test('refusals, usage errors and cooldown notices reach only the member', async (t) => {
    const { fake, bot, targets } = await setupMod(t, { targets: 3, config: { commandCooldown: 60 } });
    await bot.waitForLine(REGISTERED);
    const ids = fake.ids;
    const gid = ids.guild;

    // Without the permission: a private deferral, the refusal in it, no action.
    const refused = await slash(fake, bot, ids.member, 'ban', { üye: targets[0] });
    assert.deepEqual(refused.it.answers.map((a) => [a.kind, a.ephemeral]), [['defer', true], ['edit', true]]);
    assert.equal(answersOf(refused.it)[0][2], REFUSAL);
    assert.equal(requestsSince(fake, refused.since, 'PUT', /\/bans\//).length, 0);
    // A staff word for a member who is not staff.
    const staffOnly = await slash(fake, bot, ids.member, 'kufurekle', { kelime: 'deneme' });
    assert.deepEqual(answersOf(staffOnly.it), [['edit', true, REFUSAL]]);

    // Staff through authorized_users need no Discord permission: the
    // private deferral gives way to a public confirmation.
    await run(fake, ids.owner, `!yetki <@${ids.member}>`);
    const byListed = await slash(fake, bot, ids.member, 'kick', { üye: targets[2] });
    assert.deepEqual(byListed.it.answers.map((a) => [a.kind, a.ephemeral]), [['defer', true], ['delete', undefined], ['followup', false]]);
    assert.equal(answersOf(byListed.it).at(-1)[2], '👢 Üye Atıldı');
    assert.equal(requestsSince(fake, byListed.since, 'DELETE', `/guilds/${gid}/members/${targets[2]}`).length, 1);
    await run(fake, ids.owner, `!yetkisil <@${ids.member}>`);

    // A usage error after a public deferral: the deferral removed, the
    // usage line as an ephemeral follow-up.
    const bad = await slash(fake, bot, ids.mod, 'mute', { üye: targets[0], süre: 'on' });
    assert.deepEqual(bad.it.answers.map((a) => a.kind), ['defer', 'delete', 'followup']);
    assert.deepEqual(answersOf(bad.it).slice(1), [['followup', true, usage('!mute <@üye|ID> <süre: 30s, 10m, 2h, 1d> [sebep]')]]);
    assert.equal(requestsSince(fake, bad.since, 'PATCH', `/guilds/${gid}/members/${targets[0]}`).length, 0);

    // The cooldown (60 s) started with the usage error above.
    const again = await slash(fake, bot, ids.mod, 'unmute', { üye: targets[1] });
    const [, , text] = answersOf(again.it).at(-1);
    assert.match(text, /komutları bu kadar hızlı kullanamazsın; \d+ saniye bekle\./);
    assert.equal(again.it.answers.at(-1).ephemeral, true);
    assert.equal(requestsSince(fake, again.since, 'PATCH', /\/members\//).length, 0);
    fake.assertNoViolations();
    bot.assertNoSecrets();
  });

  test('the server lock: only staff and exempt users get through, as with typed commands', async (t) => {
    const { fake, db, bot, targets } = await setupMod(t, { targets: 1 });
    await bot.waitForLine(REGISTERED);
    const ids = fake.ids;
    const locked = await slash(fake, bot, ids.owner, 'sunucukilit', { sebep: 'baskın' });
    assert.equal(answersOf(locked.it)[0][2], answerText((await run(fake, ids.owner, '!sunucukilit baskın')).answer));
    const before = await commandCount(db, 'site');
    const refused = await slash(fake, bot, ids.member, 'site');
    assert.deepEqual(answersOf(refused.it).at(-1), ['followup', true, '🔒 Sunucu şu anda kilitli; komutlar yalnızca yetkililere açık.']);
    for (const user of [ids.exempt, ids.staff]) {
      const { it } = await slash(fake, bot, user, 'site');
      assert.deepEqual(answersOf(it).map(([kind, ephemeral]) => [kind, ephemeral]), [['edit', false]]);
      assert.match(answersOf(it)[0][2], /muhafiz\.example\.org/);
    }
    await waitFor(async () => (await commandCount(db, 'site')) === before + 2, { what: 'the two runs counted' });
    const open = await slash(fake, bot, ids.owner, 'sunucukilitac');
    assert.equal(open.it.answers.at(-1).ephemeral, false);
    const after = await slash(fake, bot, ids.member, 'site');
    assert.match(answersOf(after.it)[0][2], /muhafiz\.example\.org/);
    await waitFor(async () => (await commandCount(db, 'site')) === before + 3, { what: 'the run after the lock counted' });

    // The brief answers of the clearing commands go only to the member.
    for (let i = 0; i < 3; i++) fake.sendMessage({ authorId: targets[0], content: `mesaj ${i}` });
    await bot.idle();
    const cleared = await slash(fake, bot, ids.mod, 'temizle', { sayı: 2 });
    assert.deepEqual(cleared.it.answers.map((a) => [a.kind, a.ephemeral]), [['defer', true], ['edit', true]]);
    assert.equal(cleared.it.answers[1].embeds[0].title, '🧹 Mesajlar Silindi');
    assert.equal(requestsSince(fake, cleared.since, 'POST', `/channels/${ids.general}/messages/bulk-delete`).length, 1);
    fake.assertNoViolations();
  });

  test('a slow command is deferred at once and its answer put into the response later', async (t) => {
    const { fake, bot, targets } = await setupMod(t, { targets: 1 });
    await bot.waitForLine(REGISTERED);
    const ids = fake.ids;
    fake.delayRoute({ method: 'PUT', path: `/guilds/${ids.guild}/bans/${targets[0]}` }, 4000);
    const { it } = await slash(fake, bot, ids.mod, 'ban', { üye: targets[0] }, { timeoutMs: 15_000 });
    const [defer, edit] = it.answers;
    assert.equal(defer.kind, 'defer');
    assert.ok(defer.at - it.createdAt < 3000, 'deferred within 3 s');
    assert.equal(edit.kind, 'edit');
    assert.ok(edit.at - it.createdAt >= 4000, 'edited after the slow call');
    assert.equal(edit.embeds[0].title, '🔨 Üye Yasaklandı');
    assert.equal(it.expired, undefined);
    fake.assertNoViolations();
  });
});
