// Opening a ticket from a panel button, end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep } from '../lib/harness.mjs';
import { startDesk, stopDesk, press, answerTo, callbacksFor, isEdit, postsTo, openTicket, RFC3339_LOCAL } from './ticket_common.mjs';

const M = {
  aliVeli: '410000000000000001',
  other: '420000000000000002',
  noChannel: '430000000000000003',
  collide: '440000000000000004',
  twinA: '450000000000000005',  // the twins share their first eight digits
  twinB: '450000000000000006',
  longName: '460000000000000007',
  spare1: '470000000000000008',
  spare2: '470000000000000009',
  slow: '480000000000000010',
  quick: '490000000000000011',
};

let desk, fake, db, bot, guildPath;

before(async () => {
  desk = await startDesk({
    members: [
      { id: M.aliVeli, username: 'Ali_Veli Test' },
      { id: M.other, username: 'baska.uye' },
      { id: M.noChannel, username: 'kanalsiz' },
      { id: M.collide, username: 'cakisan' },
      { id: M.twinA, username: 'ikiz_a' },
      { id: M.twinB, username: 'ikiz_b' },
      { id: M.longName, username: 'x' + 'Ş'.repeat(60) },
      { id: M.spare1, username: 'yedek1' },
      { id: M.spare2, username: 'yedek2' },
      { id: M.slow, username: 'yavas' },
      { id: M.quick, username: 'aceleci' },
    ],
    // No configured category: the built-in one is used.
    config: (f) => ({ ticketCategoryId: '', ticketCategory: f.ids.ticketCategory }),
  });
  ({ fake, db, bot } = desk);
  guildPath = `/guilds/${fake.ids.guild}/channels`;
});

after(async () => {
  if (desk) await stopDesk(desk);
});

const channelCreations = () => fake.requestsMatching((r) => r.method === 'POST' && r.path === guildPath);
const channelDeletion = (id) => (r) => r.method === 'DELETE' && r.path === `/channels/${id}`;

test('a press opens a private channel, records the ticket, answers and greets', async () => {
  const before = Math.floor(Date.now() / 1000);
  const { channelId, ticketId, answer } = await openTicket(fake, db, M.aliVeli, 'ticket_sponsor');
  const after = Math.floor(Date.now() / 1000);
  assert.equal(answer, `✅ Ticket başarıyla oluşturuldu! <#${channelId}>`);

  const [create] = channelCreations();
  assert.equal(create.status, 201);
  assert.deepEqual(create.json, {
    name: 'sponsorluk-ali-veli-test',
    type: 0,
    parent_id: fake.ids.ticketCategory,
    permission_overwrites: [
      { id: fake.ids.guild, type: 0, allow: '0', deny: '261120' },
      { id: M.aliVeli, type: 1, allow: '68608', deny: '0' },
      { id: fake.ids.botUser, type: 1, allow: '257040', deny: '0' },
      { id: fake.ids.staffRole1, type: 0, allow: '261120', deny: '0' },
      { id: fake.ids.staffRole2, type: 0, allow: '261120', deny: '0' },
    ],
  });
  assert.equal(create.response.id, channelId);

  const m = /^TICKET-41000000-(\d+)$/.exec(ticketId);
  assert.ok(m, ticketId);
  assert.ok(Number(m[1]) >= before && Number(m[1]) <= after, `${m[1]} not in [${before}, ${after}]`);
  const [row] = await db.query('SELECT * FROM tickets WHERE ticket_id = ?', [ticketId]);
  assert.deepEqual([row.user_id, row.channel_id, row.ticket_type, row.status], [M.aliVeli, channelId, 'sponsor', 'open']);

  const posts = postsTo(fake, channelId);
  assert.equal(posts.length, 2, 'staff ping, then greeting');
  assert.deepEqual(posts[0].json, {
    content: `<@&${fake.ids.staffRole1}> <@&${fake.ids.staffRole2}>`,
    allowed_mentions: { parse: [], roles: [fake.ids.staffRole1, fake.ids.staffRole2] },
  });
  assert.ok(!posts[1].json.content);
  assert.equal(posts[1].json.embeds.length, 1);
  const { timestamp, type, ...greeting } = posts[1].json.embeds[0];
  assert.match(timestamp, RFC3339_LOCAL);
  assert.ok(type === undefined || type === 'rich');
  assert.deepEqual(greeting, {
    title: '🎫 Sponsorluk/İşbirliği',
    description: 'Merhaba, bizimle iletişime geçtiğiniz için teşekkür ederiz. Sizlere nasıl yardımcı olabiliriz?',
    color: 5793266,
    fields: [
      { name: 'Ticket ID', value: `\`${ticketId}\``, inline: true },
      { name: 'Kullanıcı', value: `<@!${M.aliVeli}>`, inline: true },
    ],
    footer: { text: "Ticket'ı kapatmak için !ticketkapat komutunu kullanabilirsiniz." },
  });
});

test('a member with an open ticket is refused from any "ticket_" button', async () => {
  const [{ ticket_id: open }] = await db.query("SELECT ticket_id FROM tickets WHERE user_id = ? AND status = 'open'", [M.aliVeli]);
  const creations = channelCreations().length;
  for (const id of ['ticket_sales', 'ticket_sponsor', 'ticket_baska']) {
    const d = press(fake, M.aliVeli, id);
    assert.equal(await answerTo(fake, d), `❌ Zaten açık bir ticket'ınız var! Ticket ID: \`${open}\``, id);
  }
  assert.equal(channelCreations().length, creations);
});

test('other presses get no answer and open nothing', async () => {
  const creations = channelCreations().length;
  // Begins with "ticket_" but is no kind: acknowledged, then explained.
  const unknown = press(fake, M.other, 'ticket_baska');
  assert.equal(await answerTo(fake, unknown), '❌ Bu buton tanınmadı; lütfen güncel ticket panelini kullanın.');
  const presses = [
    press(fake, M.other, 'ticket'),
    press(fake, M.other, 'satis_ticket_sales'),
  ];
  // Not a component interaction: an application command without a known
  // name, told so privately; no ticket.
  const command = press(fake, M.other, 'ticket_sales', { type: 2 });
  assert.equal(await answerTo(fake, command), '❌ Bu komut artık yok.');
  await bot.idle();
  for (const d of presses) assert.equal(callbacksFor(fake, d).length, 0, d.data.custom_id);
  assert.equal(channelCreations().length, creations);
  const rows = await db.query('SELECT * FROM tickets WHERE user_id = ?', [M.other]);
  assert.equal(rows.length, 0);
});

test('a channel that cannot be created is reported and nothing is stored', async () => {
  fake.failNext({ method: 'POST', path: guildPath }, { status: 403, json: { message: 'Missing Permissions', code: 50013 } });
  const d = press(fake, M.noChannel, 'ticket_sales');
  assert.equal(await answerTo(fake, d), '❌ Ticket kanalı oluşturulurken bir hata oluştu!');
  await bot.waitForLine(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Ticket kanalı oluşturma hatası: .+/, { stream: 'stderr' });
  assert.equal((await db.query('SELECT * FROM tickets WHERE user_id = ?', [M.noChannel])).length, 0);
});

test('a ticket that cannot be recorded has its channel deleted again', async () => {
  // Every ID this member can get in the next minute is taken already (by
  // closed tickets of somebody else), so the insert fails on the unique key.
  const now = Math.floor(Date.now() / 1000);
  for (let t = now - 2; t <= now + 60; t++) {
    await db.query("INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type, status) VALUES (?, '1', '1', 'sales', 'closed')",
      [`TICKET-${M.collide.slice(0, 8)}-${t}`]);
  }
  const d = press(fake, M.collide, 'ticket_sales');
  assert.equal(await answerTo(fake, d), '❌ Ticket oluşturulurken bir hata oluştu!');
  const create = channelCreations().at(-1);
  assert.equal(create.json.name, 'satis-cakisan');
  const channelId = create.response.id;
  const del = await fake.waitForRequest(channelDeletion(channelId));
  assert.equal(del.status, 200);
  assert.ok(fake.requests.indexOf(del) < fake.requests.indexOf(fake.requestsMatching(isEdit(d))[0]), 'deleted before the answer');
  await bot.waitForLine(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Ticket oluşturma hatası: .+/, { stream: 'stderr' });
  assert.equal(postsTo(fake, channelId).length, 0, 'no ping, no greeting');
  assert.equal(fake.model.channels.has(channelId), false);
  assert.equal((await db.query('SELECT * FROM tickets WHERE user_id = ?', [M.collide])).length, 0);
});

test('two presses in one second by members sharing eight digits: the second is undone', async (t) => {
  const pairs = [[M.twinA, M.twinB], [M.spare1, M.spare2]];
  for (const [a, b] of pairs) {
    // Start right after a second begins, so that both land in it.
    await sleep(1000 - (Date.now() % 1000) + 20);
    const da = press(fake, a, 'ticket_sales');
    const db_ = press(fake, b, 'ticket_sales');
    const answers = await Promise.all([answerTo(fake, da), answerTo(fake, db_)]);
    const ids = (await db.query('SELECT ticket_id FROM tickets WHERE user_id IN (?, ?)', [a, b])).map((r) => r.ticket_id);
    if (answers.every((x) => x.startsWith('✅'))) {
      // The machine was too slow to stay within one second: the IDs differ.
      assert.notEqual(ids[0], ids[1]);
      t.diagnostic(`presses fell into two seconds (${ids.join(', ')}); trying again`);
      continue;
    }
    const ok = answers.filter((x) => x.startsWith('✅ Ticket başarıyla oluşturuldu! <#'));
    const failed = answers.filter((x) => x === '❌ Ticket oluşturulurken bir hata oluştu!');
    assert.equal(ok.length, 1, answers.join(' | '));
    assert.equal(failed.length, 1, answers.join(' | '));
    assert.equal(ids.length, 1);
    const kept = /<#(\d+)>/.exec(ok[0])[1];
    const made = channelCreations().slice(-2).map((r) => r.response.id);
    const undone = made.find((id) => id !== kept);
    assert.ok(undone && made.includes(kept));
    await fake.waitForRequest(channelDeletion(undone));
    assert.equal(fake.requestsMatching(channelDeletion(kept)).length, 0);
    return;
  }
  assert.fail('could not press twice within one second');
});

test('a long channel name is cut to 100 bytes without splitting a character', async () => {
  await openTicket(fake, db, M.longName, 'ticket_sales');
  const create = channelCreations().find((r) => r.json.permission_overwrites[1].id === M.longName);
  // "satis-x" is 7 bytes; 46 two-byte letters fill 99, the 47th would cross 100.
  assert.equal(create.json.name, 'satis-x' + 'ş'.repeat(46));
  assert.equal(Buffer.byteLength(create.json.name), 99);
});

test('a press is acknowledged at once while a slow channel creation goes on', async () => {
  fake.failNext({ method: 'POST', path: guildPath }, { delayMs: 5000 });
  const d = press(fake, M.slow, 'ticket_sales');
  const pressedAt = fake.model.interactions.get(d.id).createdAt;
  const answer = await answerTo(fake, d, 15_000);
  assert.match(answer, /^✅ Ticket başarıyla oluşturuldu! <#\d+>$/);
  const [ack] = callbacksFor(fake, d);
  const [edit] = fake.requestsMatching(isEdit(d));
  assert.ok(ack.at - pressedAt < 1000, `acknowledged after ${Math.round(ack.at - pressedAt)} ms`);
  assert.ok(edit.at - pressedAt >= 5000, `answered after ${Math.round(edit.at - pressedAt)} ms`);
  assert.equal(callbacksFor(fake, d).length, 1, 'one response, then an edit');
});

test('quick repeated presses of one member open one ticket and answer each press', async () => {
  // Slow creation, so that every press arrives while the first is at work.
  fake.failNext({ method: 'POST', path: guildPath }, { delayMs: 1500 });
  const creations = channelCreations().length;
  const ds = [press(fake, M.quick, 'ticket_sales'), press(fake, M.quick, 'ticket_sponsor'), press(fake, M.quick, 'ticket_sales')];
  const answers = await Promise.all(ds.map((d) => answerTo(fake, d, 15_000)));
  assert.equal(channelCreations().length, creations + 1, 'one channel');
  const rows = await db.query('SELECT ticket_id, channel_id FROM tickets WHERE user_id = ?', [M.quick]);
  assert.equal(rows.length, 1, 'one ticket');
  const [{ ticket_id: ticketId, channel_id: channelId }] = rows;
  assert.deepEqual(answers.sort(), [
    `✅ Ticket başarıyla oluşturuldu! <#${channelId}>`,
    `❌ Zaten açık bir ticket'ınız var! Ticket ID: \`${ticketId}\``,
    `❌ Zaten açık bir ticket'ınız var! Ticket ID: \`${ticketId}\``,
  ].sort());
  for (const d of ds) assert.equal(callbacksFor(fake, d)[0].status, 204);
});

test('a ticket button pressed outside the server is answered, and opens nothing', async () => {
  const creations = channelCreations().length;
  const d = fake.interactionPayload({ userId: M.other, customId: 'ticket_sales' });
  d.user = d.member.user;
  delete d.member;
  delete d.guild_id;
  fake.dispatch('INTERACTION_CREATE', d);
  assert.equal(await answerTo(fake, d), '❌ Ticket yalnızca sunucudaki ticket panelinden açılabilir.');
  assert.equal(channelCreations().length, creations);
});
