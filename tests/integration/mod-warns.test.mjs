// The warnings: warn, warnsil, warnlist, warnsıfırla, the rows they keep
// and the ladder of warning roles.
import { describe, test } from 'node:test';
import {
  setupMod, run, answerText, requestsSince, logEmbeds, field, assert, waitFor,
  REFUSAL, NOT_MEMBER, ABOVE_INVOKER, EXEMPT, usage,
} from './mod_support.mjs';
import { settle } from './bot_support.mjs';

const ladderRoles = {
  warn1: { name: 'Uyarı 1', position: 1 },
  warn2: { name: 'Uyarı 2', position: 1 },
  warn3: { name: 'Uyarı 3', position: 1 },
};
const ladderConfig = (fake) => ({ warn1RoleId: fake.ids.warn1, warn2RoleId: fake.ids.warn2, warn3RoleId: fake.ids.warn3 });

async function warnState(db, userId) {
  const rows = await db.query('SELECT moderator_id, reason, warn_count FROM warns WHERE user_id = ? ORDER BY id', [userId]);
  const [counter] = await db.query('SELECT warn_count FROM user_warns WHERE user_id = ?', [userId]);
  return { rows: rows.map((r) => [r.warn_count, r.reason]), total: counter ? Number(counter.warn_count) : null };
}

describe('warnings', { concurrency: true }, () => {
  test('the ladder over four warnings and back down with warnsil and warnsıfırla', async (t) => {
    const { fake, db, targets } = await setupMod(t, { targets: 1, roles: ladderRoles, config: ladderConfig });
    const ids = fake.ids;
    const [x] = targets;
    const ladder = [ids.warn1, ids.warn2, ids.warn3];
    const held = () => fake.model.members.get(x).roles.filter((r) => ladder.includes(r));

    // [content, total after it, the ladder role held (null: none)]
    const steps = [
      [`!warn <@${x}> birinci`, 1, ids.warn1],
      [`!warn <@${x}> ikinci uyarı`, 2, ids.warn2],
      [`!warn ${x} üçüncü`, 3, ids.warn3],
      [`!warn <@!${x}> dördüncü`, 4, ids.warn3],
      [`!warnsil <@${x}>`, 3, ids.warn3],
      [`!warnsil <@${x}>`, 2, ids.warn2],
      [`!warnsıfırla <@${x}>`, 0, null],
    ];
    const reasons = ['birinci', 'ikinci uyarı', 'üçüncü', 'dördüncü'];
    for (const [content, total, role] of steps) {
      const { answer, since } = await run(fake, ids.mod, content);
      assert.ok(['⚠️ Üye Uyarıldı', '🗑️ Uyarı Silindi', '♻️ Uyarılar Sıfırlandı'].includes(answerText(answer)), content);
      await waitFor(() => JSON.stringify(held()) === JSON.stringify(role ? [role] : []), { what: `ladder roles after ${content}` });
      const state = await warnState(db, x);
      assert.equal(state.total, total, content);
      assert.deepEqual(state.rows, reasons.slice(0, total).map((r, i) => [i + 1, r]), content);
      const [log] = await logEmbeds(fake, since);
      assert.ok(log.title, content);
    }
    // Every role change was made with the moderator in the audit log ...
    const roleCalls = fake.requestsMatching((r) => /\/roles\//.test(r.path) && r.path.includes(`/members/${x}/`));
    assert.deepEqual(roleCalls.map((r) => `${r.method} ${r.path.split('/').pop()}`), [
      `PUT ${ids.warn1}`, `DELETE ${ids.warn1}`, `PUT ${ids.warn2}`, `DELETE ${ids.warn2}`, `PUT ${ids.warn3}`,
      `PUT ${ids.warn2}`, `DELETE ${ids.warn3}`, `DELETE ${ids.warn2}`,
    ]);
    for (const r of roleCalls) assert.match(r.auditLogReason, new RegExp(`^denetci \\(${ids.mod}\\)`));
    // ... and stored once, with the moderator: the member-update log adds no row of its own.
    // (The rows are written by the background writers, in no set order.)
    await settle(fake, db);
    const logged = await db.query('SELECT role_id, action_type, moderator_id FROM role_logs WHERE user_id = ?', [x]);
    assert.deepEqual(logged.map((r) => `${r.action_type} ${r.role_id} ${r.moderator_id}`).sort(),
      roleCalls.map((r) => `${r.method === 'PUT' ? 'add' : 'remove'} ${r.path.split('/').pop()} ${ids.mod}`).sort());
    fake.assertNoViolations();
  });

  test('warnlist shows the total and the newest ten; the refusals and usage lines', async (t) => {
    const { fake, db, targets } = await setupMod(t, { targets: 2 });
    const ids = fake.ids;
    const [x, y] = targets;
    for (let i = 1; i <= 12; i++) {
      await db.query('INSERT INTO warns (user_id, moderator_id, reason, warn_count) VALUES (?, ?, ?, ?)', [x, ids.staff, `sebep ${i}`, i]);
    }
    await db.query('INSERT INTO user_warns (user_id, warn_count) VALUES (?, 12)', [x]);
    const { answer } = await run(fake, ids.mod, `!warnlist <@${x}>`);
    const embed = answer.embeds[0];
    assert.equal(embed.title, '📋 Uyarı Listesi');
    assert.match(embed.description, /toplam \*\*12\*\* uyarı/);
    assert.equal(embed.fields.length, 10);
    assert.match(embed.fields[0].value, /sebep 12$/);
    assert.match(embed.fields[9].value, /sebep 3$/);
    assert.match(embed.fields[0].value, new RegExp(`<@${ids.staff}>`));
    const none = await run(fake, ids.mod, `!warnlist ${y}`);
    assert.match(none.answer.embeds[0].description, /toplam \*\*0\*\* uyarı\nKayıtlı uyarı yok\./);

    // [author, content, answer]
    const cases = [
      [ids.member, `!warn <@${y}> sebep`, REFUSAL],
      [ids.member, `!warnlist <@${y}>`, REFUSAL],
      [ids.mod, `!warn <@${y}>`, usage('!warn <@üye|ID> <sebep>')],   // the reason is required
      [ids.mod, '!warnsil', usage('!warnsil <@üye|ID>')],
      [ids.mod, '!warnlist birisi', usage('!warnlist <@üye|ID>')],
      [ids.mod, '!warnsıfırla', usage('!warnsıfırla <@üye|ID>')],
      [ids.mod, '!warn 123456789012345678 sebep', NOT_MEMBER],
      [ids.mod, `!warn <@${ids.staff}> sebep`, ABOVE_INVOKER],
      [ids.mod, `!warnsil <@${ids.exempt}>`, EXEMPT],
      [ids.mod, `!warnsil <@${y}>`, 'ℹ️ Bu kullanıcının uyarısı yok.'],
    ];
    for (const [author, content, want] of cases) {
      const { answer: a } = await run(fake, author, content);
      assert.equal(answerText(a), want, content);
    }
    assert.deepEqual(await warnState(db, y), { rows: [], total: null });
  });

  test('a warning whose ladder role Discord refuses is stored and says so', async (t) => {
    const { fake, db, targets } = await setupMod(t, { targets: 1, roles: ladderRoles, config: ladderConfig });
    const [x] = targets;
    fake.failNext({ method: 'PUT', path: new RegExp(`/members/${x}/roles/`) }, { status: 403, json: { message: 'Missing Permissions', code: 50013 } });
    const { answer, since } = await run(fake, fake.ids.mod, `!warn <@${x}> sebep`);
    assert.equal(answerText(answer), '⚠️ Üye Uyarıldı');
    assert.match(answer.embeds[0].description, /Uyarı rolü ayarlanamadı/);
    assert.equal((await warnState(db, x)).total, 1);
    assert.equal(requestsSince(fake, since, 'PUT', new RegExp(`/members/${x}/roles/`)).length, 1);
    const [log] = await logEmbeds(fake, since);
    assert.equal(field(log, 'Toplam Uyarı'), '1');
  });
});
