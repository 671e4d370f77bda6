// The panel command and the ticket staff test, end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesk, stopDesk, say, isPost, RFC3339_LOCAL } from './ticket_common.mjs';

const OUTSIDER_OWNER = '300000000000000001';  // the owner, not a member of the guild
const OUTSIDER_AUTHORIZED = '300000000000000002';  // in authorized_users, not a member
const STAFF2 = '300000000000000003';  // holds only the second staff role

let desk, fake, db, bot, general;

before(async () => {
  desk = await startDesk({
    members: [{ id: STAFF2, username: 'ikinci.yetkili' }],
    config: { ownerId: OUTSIDER_OWNER },
    prepare: (f) => {
      f.model.members.get(STAFF2).roles = [f.ids.staffRole2];
    },
  });
  ({ fake, db, bot } = desk);
  general = fake.ids.general;
  // The bot made the tables at start-up.
  await db.query('INSERT INTO authorized_users (user_id, added_by) VALUES (?, ?)', [OUTSIDER_AUTHORIZED, fake.ids.owner]);
});

after(async () => {
  if (desk) await stopDesk(desk);
});

const memberFetches = (userId) => fake.requestsMatching(
  (r) => r.method === 'GET' && r.path === `/guilds/${fake.ids.guild}/members/${userId}`);
const deletionOf = (msg) => (r) => r.method === 'DELETE' && r.path === `/channels/${msg.channel_id}/messages/${msg.id}`;
const after_ = (mark, pred) => (r) => fake.requests.indexOf(r) >= mark && pred(r);

// Writes `content` as `userId` and waits for the panel or the refusal.
async function command(userId, content = '!ticketpanel') {
  const mark = fake.requests.length;
  const msg = say(fake, userId, general, content);
  const outcome = await fake.waitForRequest(after_(mark, (r) => isPost(general)(r) &&
    (r.json?.components?.length > 0 || r.json?.content !== undefined)));
  return { msg, outcome, mark };
}

async function expectPanel(userId, content) {
  const { msg, outcome } = await command(userId, content);
  assert.ok(outcome.json.components, `refused: ${outcome.json.content}`);
  await fake.waitForRequest(deletionOf(msg));
  return outcome;
}

async function expectRefusal(userId) {
  const { msg, outcome } = await command(userId);
  assert.equal(outcome.json.content, 'Bu komutu kullanmak için yetkiniz yok!');
  assert.equal(outcome.json.components, undefined);
  // The refusal is the handler's last step; the command message stays.
  await bot.idle();
  assert.equal(fake.requestsMatching(deletionOf(msg)).length, 0);
}

test('the owner gets the panel, exactly as specified, without a member fetch', async () => {
  const panel = await expectPanel(OUTSIDER_OWNER);
  assert.equal(memberFetches(OUTSIDER_OWNER).length, 0);
  assert.equal(panel.status, 200);
  const body = panel.json;
  assert.ok(!body.content, 'the panel has no text');
  assert.equal(body.embeds.length, 1);
  const { timestamp, ...embed } = body.embeds[0];
  assert.match(timestamp, RFC3339_LOCAL);
  assert.ok(Math.abs(Date.parse(timestamp) - Date.now()) < 60_000);
  assert.deepEqual(embed, {
    ...(embed.type !== undefined ? { type: 'rich' } : {}),
    title: '🎫 Ticket Sistemi',
    description: 'Aşağıdaki butonlardan birini seçerek ticket oluşturabilirsiniz.\n\n' +
      '**Satış Öncesi Destek:** Ürünlerimiz hakkında bilgi almak için\n' +
      '**Sponsorluk/İşbirliği:** İşbirliği ve sponsorluk teklifleri için',
    color: 5793266,
  });
  assert.equal(body.components.length, 1);
  const row = body.components[0];
  assert.equal(row.type, 1);
  const buttons = row.components.map((b) => {
    assert.ok(!b.url && !b.disabled && !b.emoji.id && !b.emoji.animated, JSON.stringify(b));
    return { type: b.type, style: b.style, label: b.label, emoji: b.emoji.name, custom_id: b.custom_id };
  });
  assert.deepEqual(buttons, [
    { type: 2, style: 1, label: 'Satış Öncesi Destek', emoji: '💬', custom_id: 'ticket_sales' },
    { type: 2, style: 3, label: 'Sponsorluk/İşbirliği', emoji: '🤝', custom_id: 'ticket_sponsor' },
  ]);
});

test('an authorized user passes without a member fetch; further words change nothing', async () => {
  await expectPanel(OUTSIDER_AUTHORIZED, '!ticketpanel lütfen buraya');
  assert.equal(memberFetches(OUTSIDER_AUTHORIZED).length, 0);
});

test('either staff role is enough', async () => {
  await expectPanel(STAFF2);
  assert.equal(memberFetches(STAFF2).length, 1);
  await expectPanel(fake.ids.staff);  // first staff role, beside the auto role
});

test('a member without a staff role is refused and the command stays', async () => {
  await expectRefusal(fake.ids.member);
  assert.equal(memberFetches(fake.ids.member).length, 1);
});

test('a failed member fetch counts as no staff role', async () => {
  fake.failNext({ method: 'GET', path: `/guilds/${fake.ids.guild}/members/${fake.ids.staff}` },
    { status: 404, json: { message: 'Unknown Member', code: 10007 } });
  await expectRefusal(fake.ids.staff);
  assert.equal(bot.linesMatching('Ticket panel', 'stderr').length, 0);
});

test('a panel that cannot be posted leaves the command and reports the error', async () => {
  fake.failNext({ method: 'POST', path: `/channels/${general}/messages` },
    { status: 403, json: { message: 'Missing Permissions', code: 50013 } });
  const mark = fake.requests.length;
  const msg = say(fake, OUTSIDER_OWNER, general, '!ticketpanel');
  const notice = await fake.waitForRequest(after_(mark, (r) => isPost(general)(r) &&
    r.json?.content === '❌ Panel mesajı gönderilirken bir hata oluştu!'));
  const tried = fake.requestsMatching(after_(mark, (r) => isPost(general)(r) && r.json?.components));
  assert.equal(tried.length, 1);
  assert.equal(tried[0].status, 403);
  assert.ok(fake.requests.indexOf(tried[0]) < fake.requests.indexOf(notice));
  await bot.waitForLine(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Ticket panel hatası: .+/, { stream: 'stderr' });
  await bot.idle();
  assert.equal(fake.requestsMatching(deletionOf(msg)).length, 0);
});
