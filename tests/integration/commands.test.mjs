// The prefix-command dispatcher: word splitting, the lower-cased command
// word, its count, and routing to the two ticket commands.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitFor, newUserId, messageCount, commandCount, allCommandCounts, postsTo, settle } from './bot_support.mjs';

const PANEL_REFUSAL = 'Bu komutu kullanmak için yetkiniz yok!';
const CLOSE_REFUSAL = '❌ Bu komutu kullanmak için yetkiniz yok!';

describe('commands', { concurrency: true }, () => {
  test('the command word is lower-cased, counted and routed; other words keep their case', async (t) => {
    const { fake, db } = await setup(t);
    const ch = fake.ids.general;
    // Each case: content, the word counted, the notice the routed command posts (or none).
    const cases = [
      ['!TicketPanel', 'ticketpanel', PANEL_REFUSAL],
      ['!   ticketpanel', 'ticketpanel', PANEL_REFUSAL],
      ['!\u2003ticketpanel\u00a0', 'ticketpanel', PANEL_REFUSAL],      // Unicode white space
      ['!ticketpanel ticketkapat', 'ticketpanel', PANEL_REFUSAL],      // only the first word decides
      ['!TICKETKAPAT Çok Teşekkürler', 'ticketkapat', CLOSE_REFUSAL],
      ['!BAN <@1> sebep', 'ban', CLOSE_REFUSAL],                         // a moderation command: refused
      ['!KomutİSTATİSTİK', 'komutistatistik', CLOSE_REFUSAL],          // a staff command: refused
      ['!WARNSIFIRLA', 'warnsifirla', null],                             // I is i, never ı
      ['!bilinmeyenKomut', 'bilinmeyenkomut', null],
    ];
    const expected = {};
    for (const [content, word, notice] of cases) {
      const since = performance.now();
      const author = newUserId();
      fake.sendMessage({ authorId: author, content, channelId: ch });
      expected[word] = (expected[word] || 0) + 1;
      await waitFor(async () => (await commandCount(db, word)) === expected[word], { what: `count of ${word} for ${content}` });
      if (notice) {
        const [post] = await waitFor(() => postsTo(fake, ch, since).length && postsTo(fake, ch, since), { what: `notice for ${content}` });
        assert.equal(post.json.content, notice, content);
      }
      await settle(fake, db);
      assert.equal(postsTo(fake, ch, since).length, notice ? 1 : 0, content);
      assert.equal(await messageCount(db, author), 0, `${content}: a command is not counted as a message`);
    }
    assert.deepEqual(await allCommandCounts(db), expected);
  });

  test('the prefix alone, or with only white space after it, counts and runs nothing', async (t) => {
    const { fake, db } = await setup(t);
    const since = performance.now();
    const author = newUserId();
    for (const content of ['!', '!   ', '!\u00a0\u2003\t']) fake.sendMessage({ authorId: author, content });
    await settle(fake, db);
    assert.deepEqual(await allCommandCounts(db), {});
    assert.equal(await messageCount(db, author), 0);
    assert.equal(postsTo(fake, fake.ids.general, since).length, 0);
  });

  test('a prefix that is not first, or another prefix, is an ordinary message', async (t) => {
    const { fake, db } = await setup(t);
    const author = newUserId();
    for (const content of [' !ticketpanel', '?ticketpanel', '！ticketpanel']) fake.sendMessage({ authorId: author, content });
    await waitFor(async () => (await messageCount(db, author)) === 3);
    assert.deepEqual(await allCommandCounts(db), {});
  });

  test('who wrote a command is looked up once, before the gates, not again for the command', async (t) => {
    const { fake, db } = await setup(t);
    const ch = fake.ids.general;
    const since = performance.now();
    // Not in the cache: working out the invoker asks Discord for the member.
    const author = newUserId();
    fake.sendMessage({ authorId: author, content: '!ban <@1> sebep', channelId: ch });
    const [refusal] = await waitFor(() => postsTo(fake, ch, since).length && postsTo(fake, ch, since), { what: 'the refusal' });
    assert.equal(refusal.json.content, CLOSE_REFUSAL);
    await settle(fake, db);
    const lookups = fake.requestsMatching((r) => r.method === 'GET' && r.path === `/guilds/${fake.ids.guild}/members/${author}`);
    assert.equal(lookups.length, 1);
  });

  test('the owner runs the panel command; staff by role too', async (t) => {
    const { fake, db } = await setup(t);
    const ch = fake.ids.general;
    for (const author of [fake.ids.owner, fake.ids.staff]) {
      const since = performance.now();
      const m = fake.sendMessage({ authorId: author, content: '!TICKETPANEL', channelId: ch });
      const [panel] = await waitFor(() => postsTo(fake, ch, since).length && postsTo(fake, ch, since), { what: 'the panel' });
      assert.equal(panel.json.embeds?.[0]?.title, '🎫 Ticket Sistemi');
      await waitFor(() => fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${ch}/messages/${m.id}`).length);
    }
    await waitFor(async () => (await commandCount(db, 'ticketpanel')) === 2);
  });
});
