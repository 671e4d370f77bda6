// Commands of the owner and staff run before the lock, spam and bad-word
// gates; everyone else, and every other message, still meets them.
import { test } from 'node:test';
import { setupMod, run, answerText, assert, waitFor, newUserId, postsTo, REFUSAL } from './mod_support.mjs';
import { deletesOf, settle } from './bot_support.mjs';

test('a staff warning that holds a stored word is not deleted, quick staff commands are no spam, the lock lets them through', async (t) => {
  const { fake, db, targets } = await setupMod(t, {
    targets: 2,
    badWords: ['kötü'],
    config: { antiSpamEnabled: true, spamThreshold: 3, spamTimeWindow: 10, maxMentions: 1, antiRaidEnabled: true, raidMemberThreshold: 1, raidTimeWindow: 10 },
  });
  const ids = fake.ids;
  const ch = ids.general;

  // A reason with a stored word: stored as written, the command message stays.
  const warned = await run(fake, ids.staff, `!warn <@${targets[0]}> kötü sözler`);
  assert.equal(answerText(warned.answer), '⚠️ Üye Uyarıldı');
  const [row] = await db.query('SELECT reason, moderator_id FROM warns WHERE user_id = ?', [targets[0]]);
  assert.deepEqual({ ...row }, { reason: 'kötü sözler', moderator_id: ids.staff });

  // Several commands quickly, with mentions beyond the limit: no timeout.
  for (let i = 0; i < 5; i++) await run(fake, ids.staff, `!warnlist <@${targets[0]}> <@${targets[1]}>`);
  for (let i = 0; i < 2; i++) await run(fake, ids.staff, `!warnlist <@${targets[1]}>`);

  // A member who writes the same is treated by the gates as before.
  const m = fake.sendMessage({ authorId: ids.member, content: `!warn <@${targets[1]}> kötü`, channelId: ch });
  await waitFor(() => deletesOf(fake, ch, m.id).length, { what: 'the member\'s message deleted' });

  // The server locked by a raid: the owner's and staff's commands still run.
  fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload());
  await waitFor(() => postsTo(fake, ids.log).some((r) => r.json?.embeds?.[0]?.title === '🚨 RAID TESPİT EDİLDİ!'), { what: 'the raid lock' });
  for (const author of [ids.owner, ids.staff]) {
    const listed = await run(fake, author, `!warnlist <@${targets[0]}>`);
    assert.equal(answerText(listed.answer), '📋 Uyarı Listesi');
    assert.equal(deletesOf(fake, ch, listed.message.id).length, 0);
  }
  // A moderator who is not staff is locked out like everyone else.
  const byMod = fake.sendMessage({ authorId: ids.mod, content: `!warnlist <@${targets[0]}>`, channelId: ch });
  await waitFor(() => deletesOf(fake, ch, byMod.id).length, { what: 'the moderator\'s message deleted' });

  await settle(fake, db, ch, { authorId: ids.exempt });
  const timeouts = fake.requestsMatching((r) => r.method === 'PATCH' && r.json?.communication_disabled_until);
  assert.deepEqual(timeouts.map((r) => r.path), []);
  const deleted = new Set(fake.requestsMatching((r) => r.method === 'DELETE' && r.path.startsWith(`/channels/${ch}/messages/`)).map((r) => r.path.split('/').pop()));
  const staffMessages = (fake.model.messages.get(ch) || []).filter((x) => [ids.owner, ids.staff].includes(x.author?.id));
  assert.ok(staffMessages.length >= 10, 'the staff commands are all still there');
  assert.deepEqual(staffMessages.filter((x) => deleted.has(x.id)).map((x) => x.content), []);
  assert.ok(deleted.has(m.id) && deleted.has(byMod.id));
  assert.ok(!postsTo(fake, ch).some((r) => r.json?.content === REFUSAL));
  fake.assertNoViolations();
});
