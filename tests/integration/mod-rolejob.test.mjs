// toplurol / toplurolal: the background job over the whole member list.
import { describe, test } from 'node:test';
import { setupMod, run, answerText, requestsSince, assert, waitFor, newUserId, postsTo, REFUSAL, usage } from './mod_support.mjs';
import { deletesOf, settle } from './bot_support.mjs';

const EXTRA = 300;

// Waits until the bot has the complete member list: the fake answered its
// member request, and a message sent after it has been handled.
async function memberListLoaded(fake, db) {
  await waitFor(() => fake.memberRequests?.some((r) => r.chunks > 0), { what: 'the member chunks', timeoutMs: 15_000 });
  await settle(fake, db);
}

function editsOf(fake, channelId, messageId) {
  return fake.requestsMatching((r) => r.method === 'PATCH' && r.path === `/channels/${channelId}/messages/${messageId}`);
}

describe('bulk role job', { concurrency: true }, () => {
  test('toplurol gives the role to every member at the limiter\'s pace, with progress edits, while messages are still moderated', async (t) => {
    const { fake, db } = await setupMod(t, {
      badWords: ['kötü'],
      fakeOptions: { extraMembers: EXTRA },
      roles: { event: { name: 'Etkinlik', position: 1 } },
    });
    const ids = fake.ids;
    fake.setBucket({ method: 'PUT', path: /\/roles\// }, { limit: 25, resetAfterSec: 1 });
    // The members the bot knows (those the settle message adds come without an event).
    const humans = [...fake.model.members.keys()].filter((id) => !fake.model.users.get(id)?.bot);
    await memberListLoaded(fake, db);

    const { answer, posts, since } = await run(fake, ids.admin, `!toplurol <@&${ids.event}>`);
    assert.match(answer.content, new RegExp(`^⏳ \\*\\*Etkinlik\\*\\* rolü veriliyor: 0/${humans.length}\\n`));
    const progressId = await waitFor(() => fake.responseOf(posts[0])?.id);

    // While the job runs, a bad word is deleted and a second job is refused.
    await waitFor(() => requestsSince(fake, since, 'PUT', /\/roles\//).length >= 20, { what: 'the job under way' });
    const bad = fake.sendMessage({ authorId: newUserId(), content: 'kötü söz' });
    await waitFor(() => deletesOf(fake, ids.general, bad.id).length, { what: 'the bad word deleted during the job' });
    // Its warning follows the deletion; the next answer must not be taken for it.
    await fake.waitForRequest((r) => r.method === 'POST' && r.path === `/channels/${ids.general}/messages` &&
      r.json?.content === `<@${bad.author.id}>, mesajınız küfür içerdiği için silindi!`);
    const second = await run(fake, ids.owner, `!toplurolal <@&${ids.event}>`);
    assert.match(second.answer.content, /^❌ Zaten süren bir toplu rol işi var \(\d+\/\d+\)/);
    const putsWhenDeleted = requestsSince(fake, since, 'PUT', /\/roles\//).length;
    assert.ok(putsWhenDeleted < humans.length, 'the deletion did not wait for the job');

    await waitFor(() => editsOf(fake, ids.general, progressId).some((r) => r.json.content.startsWith('✅')),
      { what: 'the job to finish', timeoutMs: 120_000 });
    const edits = editsOf(fake, ids.general, progressId);
    assert.ok(edits.length >= 2, `a progress edit before the summary (${edits.length} edits)`);
    assert.match(edits[0].json.content, /^⏳ .*: \d+\/\d+ \(kalan süre yaklaşık /);
    for (let i = 1; i < edits.length - 1; i++) assert.ok(edits[i].at - edits[i - 1].at >= 9_500, 'at most one progress edit every 10 s');
    assert.equal(edits.at(-1).json.content,
      `✅ Toplu rol işi tamamlandı. **Etkinlik** rolü ${humans.length} üyeye verildi; atlanan: 0, başarısız: 0 (toplam ${humans.length}).`);
    for (const id of humans) assert.ok(fake.model.members.get(id).roles.includes(ids.event), id);
    const puts = requestsSince(fake, since, 'PUT', /\/roles\//);
    assert.equal(puts.length, humans.length);
    assert.match(puts[0].auditLogReason, new RegExp(`^yonetici \\(${ids.admin}\\): !toplurol$`));
    assert.deepEqual(fake.rateLimitViolations(), []);
    assert.deepEqual(fake.rateLimited.filter((r) => /\/roles\//.test(r.path)).map((r) => r.path), [], 'no 429 on the role route');
    await waitFor(async () => Number((await db.query('SELECT COUNT(*) AS n FROM role_logs WHERE role_id = ?', [ids.event]))[0].n) === humans.length,
      { what: 'one role_logs row per member' });
    fake.assertNoViolations();
  });

  test('toplurolal is cancelled with !toplurol iptal; members who left are skipped; refusals', async (t) => {
    const { fake, db } = await setupMod(t, { fakeOptions: { extraMembers: 60 } });
    const ids = fake.ids;
    fake.setBucket({ method: 'DELETE', path: /\/roles\// }, { limit: 2, resetAfterSec: 1 });
    await memberListLoaded(fake, db);

    // [author, content, answer]
    const cases = [
      [ids.mod, `!toplurol <@&${ids.autoRole}>`, REFUSAL],
      [ids.admin, '!toplurol', usage('!toplurol <@rol|ID> | !toplurol iptal')],
      [ids.admin, '!toplurolal iki kelime', usage('!toplurolal <@rol|ID> | !toplurol iptal')],
      [ids.admin, `!toplurol <@&${ids.botRole}>`, '❌ Bu rol benim rolümden düşük değil, bu rolü veremem ya da alamam!'],
      [ids.admin, '!toplurol iptal', 'ℹ️ Süren bir toplu rol işi yok.'],
    ];
    for (const [author, content, want] of cases) assert.equal(answerText((await run(fake, author, content)).answer), want, content);

    const holders = [...fake.model.members.values()].filter((m) => m.roles.includes(ids.autoRole)).length;
    const { posts, since } = await run(fake, ids.owner, `!toplurolal ${ids.autoRole}`);
    const progressId = await waitFor(() => fake.responseOf(posts[0])?.id);
    await waitFor(() => requestsSince(fake, since, 'DELETE', /\/roles\//).length >= 3, { what: 'the job under way' });
    const cancelled = await run(fake, ids.owner, '!toplurol iptal');
    assert.equal(answerText(cancelled.answer), '⛔ Toplu Rol İşi İptal Ediliyor');
    const summary = await waitFor(() => editsOf(fake, ids.general, progressId).find((r) => r.json.content.startsWith('⛔')),
      { what: 'the cancelled summary', timeoutMs: 15_000 });
    assert.match(summary.json.content, /^⛔ Toplu rol işi iptal edildi\. \*\*Üye\*\* rolü \d+ üyeden alındı; atlanan: 0, başarısız: 0 \(toplam \d+\)\.$/);
    const calls = requestsSince(fake, since, 'DELETE', /\/roles\//).length;
    await settle(fake, db);
    assert.equal(requestsSince(fake, since, 'DELETE', /\/roles\//).length, calls, 'no call after the end');
    assert.ok(calls < holders, `stopped early (${calls} of ${holders})`);

    // A new job may start now; a member who leaves meanwhile is skipped.
    fake.clearBuckets();
    const last = [...fake.model.members.keys()].filter((id) => fake.model.members.get(id).roles.includes(ids.autoRole))
      .sort((a, b) => (BigInt(a) < BigInt(b) ? -1 : 1)).at(-1);  // the job's last member
    const again = await run(fake, ids.owner, `!toplurolal ${ids.autoRole}`);
    fake.dispatch('GUILD_MEMBER_REMOVE', { guild_id: ids.guild, user: fake.model.renderUser(last) });
    const againId = await waitFor(() => fake.responseOf(again.posts[0])?.id);
    const done = await waitFor(() => editsOf(fake, ids.general, againId).find((r) => r.json.content.startsWith('✅')),
      { what: 'the second job', timeoutMs: 30_000 });
    assert.match(done.json.content, /; atlanan: 1, başarısız: 0 /);
    assert.equal(fake.requestsMatching((r) => r.method === 'DELETE' && r.path.includes(`/members/${last}/`)).length, 0);
    assert.equal([...fake.model.members.values()].filter((m) => m.roles.includes(ids.autoRole)).length, 0);
    assert.deepEqual(fake.rateLimitViolations(), []);
  });
});
