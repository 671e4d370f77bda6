// Shared steps of the ticket desk's end-to-end tests (ticket*.test.mjs):
// a desk (fake Discord + fresh database + bot) and the moves people make on
// it: writing in a channel, pressing a panel button, reading the bot's
// answers from the fake's request log.
import assert from 'node:assert/strict';
import { startFake, createDatabase, startBot, waitUntil } from '../lib/harness.mjs';

export const STAFF_PING_RE = /^<@&\d+> <@&\d+>$/;
export const RFC3339_LOCAL = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$/;

// Starts a desk. `botAdmin` gives the bot the Administrator role (the bot
// needs none: its role in the fake holds every other permission).
// `prepare(fake, db)` runs before the bot
// starts (and so before it made its tables); `config` may be a function of the fake.
export async function startDesk({ members = [], config = {}, botAdmin = false, prepare } = {}) {
  const fake = await startFake({ members });
  if (botAdmin) fake.model.members.get(fake.ids.botUser).roles.push(fake.ids.adminRole);
  const db = await createDatabase();
  if (prepare) await prepare(fake, db);
  const overrides = typeof config === 'function' ? config(fake) : config;
  const bot = await startBot({ fake, db, config: { siteAddress: 'destek.muhafiz.example', ...overrides } });
  return { fake, db, bot };
}

export async function stopDesk({ fake, bot }) {
  await bot.stop();
  fake.assertNoViolations();
}

// A member who writes a message in a channel (MESSAGE_CREATE); returns its d.
export function say(fake, authorId, channelId, content) {
  return fake.sendMessage({ authorId, channelId, content });
}

export const isPost = (channelId) => (r) => r.method === 'POST' && r.path === `/channels/${channelId}/messages`;

// Waits for the bot's plain-text message `content` in `channelId`.
export function waitForText(fake, channelId, content, timeoutMs = 5000) {
  return fake.waitForRequest((r) => isPost(channelId)(r) && r.json?.content === content, timeoutMs);
}

// The bot's messages posted to a channel so far, in arrival order.
export function postsTo(fake, channelId) {
  return fake.requestsMatching(isPost(channelId));
}

// Presses a button: dispatches a component interaction and returns its d.
export function press(fake, userId, customId, extra = {}) {
  const d = fake.interactionPayload({ userId, customId, ...extra });
  fake.dispatch('INTERACTION_CREATE', d);
  return d;
}

const isCallback = (d) => (r) => r.method === 'POST' && r.path.startsWith(`/interactions/${d.id}/`);
export const isEdit = (d) => (r) => r.method === 'PATCH' && r.path === `/webhooks/${d.application_id}/${d.token}/messages/@original`;

// The bot's answer to a press: checks that the press was acknowledged with
// an ephemeral deferred response (type 5) and returns the text then put
// into that response.
export async function answerTo(fake, d, timeoutMs = 5000) {
  const cb = await fake.waitForRequest(isCallback(d), timeoutMs);
  assert.equal(cb.json.type, 5);
  assert.equal(cb.json.data.flags, 64);
  assert.ok(!cb.json.data.content, 'nothing to show yet');
  assert.equal(cb.status, 204, `callback answered ${cb.status}`);
  const edit = await fake.waitForRequest(isEdit(d), timeoutMs);
  assert.equal(edit.status, 200, `edit answered ${edit.status}`);
  assert.ok(fake.requests.indexOf(cb) < fake.requests.indexOf(edit), 'acknowledged before the answer');
  return edit.json.content;
}

export function callbacksFor(fake, d) {
  return fake.requestsMatching(isCallback(d));
}

// Presses `customId` for `userId` and waits until the ticket is open:
// returns {channelId, ticketId, answer}.
export async function openTicket(fake, db, userId, customId = 'ticket_sales') {
  const d = press(fake, userId, customId);
  const answer = await answerTo(fake, d);
  const m = /^✅ Ticket başarıyla oluşturuldu! <#(\d+)>$/.exec(answer);
  assert.ok(m, `unexpected answer: ${answer}`);
  const channelId = m[1];
  const rows = await db.query('SELECT ticket_id FROM tickets WHERE channel_id = ?', [channelId]);
  assert.equal(rows.length, 1);
  // The greeting is the last step of opening.
  await fake.waitForRequest((r) => isPost(channelId)(r) && r.json?.embeds?.length === 1);
  return { channelId, ticketId: rows[0].ticket_id, answer };
}

// Waits until the live capture has stored `n` messages of a ticket.
export function waitForStored(db, ticketId, n) {
  return waitUntil(async () => {
    const [{ c }] = await db.query('SELECT COUNT(*) AS c FROM ticket_messages WHERE ticket_id = ?', [ticketId]);
    return Number(c) >= n;
  }, { what: `${n} stored messages of ${ticketId}` });
}

export function indexOfRequest(fake, req) {
  return fake.requests.indexOf(req);
}
