// The bad-word filter's normalized mode with whole-word matching, end to
// end: disguised bad words are deleted with the warning, innocent Turkish
// words that contain a stored word (or look like one without their Turkish
// letters) are not.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitFor, newUserId, messageCount, deletesOf } from './bot_support.mjs';

const WARNING = (id) => `<@${id}>, mesajınız küfür içerdiği için silindi!`;

describe('bad-word filter, normalized mode', { concurrency: true }, () => {
  test('disguised bad words are deleted, innocent words are not', async (t) => {
    const { fake, db } = await setup(t, {
      badWords: ['salak*', 'göt', 'sik*', 'amına koyayım'],
      config: { badWordMode: 'normalized', badWordBoundaries: true },
    });
    const ch = fake.ids.general;
    const cases = [
      { content: 'sen tam bir s\u0430l\u0430\u200bkk\u00adsın', hit: true },  // Cyrillic а, invisible characters, a suffix
      { content: 'G.Ö.T herif', hit: true },                                 // separated capitals
      { content: 'ya bi $1kt1r git', hit: true },                            // digits and symbols
      { content: 'AMINAKOYAYIM', hit: true },                                // no Turkish letters, one word
      { content: 'bunu eve götürür müsün', hit: false },                     // a longer word
      { content: 'şikayetim var, sık sık oluyor', hit: false },              // ş and ı tell the words apart
      { content: 'pasalaklar diye bir şey yok', hit: false },                // not at a word start
    ];
    const sent = cases.map((c) => {
      const author = newUserId();
      return { c, author, m: fake.sendMessage({ authorId: author, content: c.content, channelId: ch }) };
    });
    for (const { c, author, m } of sent) {
      if (c.hit) {
        await waitFor(() => deletesOf(fake, ch, m.id).length, { what: `deletion of ${c.content}` });
        await fake.waitForRequest((r) => r.method === 'POST' && r.path === `/channels/${ch}/messages` && r.json?.content === WARNING(author));
      } else {
        await waitFor(async () => (await messageCount(db, author)) === 1, { what: `count of "${c.content}"` });
        assert.equal(deletesOf(fake, ch, m.id).length, 0, c.content);
      }
    }
    for (const { c, author } of sent.filter((s) => s.c.hit)) assert.equal(await messageCount(db, author), 0, c.content);
  });

  test('the same disguises pass in the default exact mode', async (t) => {
    const { fake, db } = await setup(t, { badWords: ['salak'] });
    const author = newUserId();
    const m = fake.sendMessage({ authorId: author, content: 's\u0430l\u0430k' });
    await waitFor(async () => (await messageCount(db, author)) === 1);
    assert.equal(deletesOf(fake, m.channel_id, m.id).length, 0);
  });
});
