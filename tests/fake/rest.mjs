// The HTTP API operations of the fake, answered from the guild model the way
// Discord answers them (status codes, bodies, error codes), with the gateway
// events Discord fires for them.
import crypto from 'node:crypto';
import { performance } from 'node:perf_hooks';
import { isoTimestamp, snowflake, isSnowflake } from './snowflake.mjs';
import { PERM } from './model.mjs';

// Route table: `key` is the template used for bucket hashes, `major` the
// parameters that split buckets.
const defs = [
  ['GET', '/gateway', 'getGateway', { noAuth: true }],
  ['GET', '/gateway/bot', 'getGatewayBot'],
  ['GET', '/channels/:channel_id', 'getChannel'],
  ['DELETE', '/channels/:channel_id', 'deleteChannel'],
  ['GET', '/channels/:channel_id/messages', 'listMessages'],
  ['POST', '/channels/:channel_id/messages', 'createMessage'],
  ['GET', '/channels/:channel_id/messages/:message_id', 'getMessage'],
  ['DELETE', '/channels/:channel_id/messages/:message_id', 'deleteMessage'],
  ['GET', '/guilds/:guild_id', 'getGuild'],
  ['GET', '/guilds/:guild_id/roles', 'listRoles'],
  ['GET', '/guilds/:guild_id/channels', 'listChannels'],
  ['POST', '/guilds/:guild_id/channels', 'createChannel'],
  ['GET', '/guilds/:guild_id/members', 'listMembers'],
  ['GET', '/guilds/:guild_id/members/:user_id', 'getMember'],
  ['PATCH', '/guilds/:guild_id/members/:user_id', 'modifyMember'],
  ['PUT', '/guilds/:guild_id/members/:user_id/roles/:role_id', 'addMemberRole'],
  ['DELETE', '/guilds/:guild_id/members/:user_id/roles/:role_id', 'removeMemberRole'],
  ['DELETE', '/guilds/:guild_id/members/:user_id', 'removeMember'],
  ['PUT', '/guilds/:guild_id/bans/:user_id', 'createBan'],
  ['DELETE', '/guilds/:guild_id/bans/:user_id', 'removeBan'],
  ['POST', '/channels/:channel_id/messages/bulk-delete', 'bulkDeleteMessages'],
  ['PATCH', '/channels/:channel_id', 'modifyChannel'],
  ['PATCH', '/channels/:channel_id/messages/:message_id', 'editMessage'],
  ['GET', '/users/@me', 'getMe'],
  ['GET', '/users/:user_id', 'getUser'],
  ['POST', '/interactions/:interaction_id/:interaction_token/callback', 'interactionCallback', { interaction: true }],
  ['PATCH', '/webhooks/:webhook_id/:webhook_token/messages/@original', 'editOriginalResponse', { interaction: true }],
  ['DELETE', '/webhooks/:webhook_id/:webhook_token/messages/@original', 'deleteOriginalResponse', { interaction: true }],
  ['POST', '/webhooks/:webhook_id/:webhook_token', 'createFollowup', { interaction: true }],
  ['GET', '/applications/:application_id/guilds/:guild_id/commands', 'listGuildCommands'],
  ['PUT', '/applications/:application_id/guilds/:guild_id/commands', 'bulkOverwriteGuildCommands'],
];

const MAJOR = new Set(['channel_id', 'guild_id', 'webhook_id', 'interaction_id', 'interaction_token']);

export const ROUTES = defs.map(([method, template, handler, extra = {}]) => {
  const names = [];
  const re = new RegExp('^' + template.replace(/:([a-z_]+)/g, (_, n) => {
    names.push(n);
    return '([^/]+)';
  }).replace(/@/g, '@') + '/?$');
  const major = names.filter((n) => MAJOR.has(n));
  return { method, template, key: template, handler, names, re, major: major.length ? major : null, ...extra };
});

const err = (status, code, message, errors) => ({ status, json: errors ? { message, code, errors } : { message, code } });
const formError = (errors) => err(400, 50035, 'Invalid Form Body', errors);
const fieldError = (field, code, message) => formError({ [field]: { _errors: [{ code, message }] } });

const UNKNOWN = {
  channel: () => err(404, 10003, 'Unknown Channel'),
  guild: () => err(404, 10004, 'Unknown Guild'),
  member: () => err(404, 10007, 'Unknown Member'),
  message: () => err(404, 10008, 'Unknown Message'),
  role: () => err(404, 10011, 'Unknown Role'),
  user: () => err(404, 10013, 'Unknown User'),
  interaction: () => err(404, 10062, 'Unknown interaction'),
};
const missingPermissions = () => err(403, 50013, 'Missing Permissions');

const chars = (s) => [...(s ?? '')].length;
const trimmedChars = (s) => chars(typeof s === 'string' ? s.trim() : '');

// The files of a multipart body and its other form fields merged into the
// JSON body (payload_json is the usual way), as createMessage reads them.
function bodyAndFiles(rec) {
  const body = rec.json && typeof rec.json === 'object' && !Array.isArray(rec.json) ? { ...rec.json } : {};
  const files = [];
  for (const part of rec.multipart || []) {
    if (part.filename === null && part.name !== 'payload_json' && !/^files\[\d+\]$/.test(part.name)) {
      body[part.name] = part.data.toString('utf8');
      continue;
    }
    const fm = /^files\[(\d+)\]$/.exec(part.name);
    if (fm && part.filename !== null) files.push({ index: Number(fm[1]), filename: part.filename, contentType: part.contentType, data: part.data });
    else if (part.filename !== null && part.name !== 'payload_json') files.push({ index: files.length, filename: part.filename, contentType: part.contentType, data: part.data });
  }
  return { body, files };
}

// The interaction whose webhook (application ID + interaction token) a
// request names, or the error Discord answers with.
function webhookInteraction(fake, p, rec) {
  if (p.webhook_id !== fake.ids.application) return { error: err(404, 10015, 'Unknown Webhook') };
  const it = [...fake.model.interactions.values()].find((x) => x.token === p.webhook_token);
  if (!it || rec.at - it.createdAt > 15 * 60_000) return { error: err(401, 50027, 'Invalid Webhook Token') };
  return { it };
}

// A guild application command as Discord lists it: what was sent, with the
// fields Discord adds and its defaults filled in.
function renderCommand(fake, c, old) {
  const opts = (c.options || []).map((o) => {
    const out = { type: o.type, name: o.name, description: o.description ?? '' };
    if (o.required) out.required = true;
    for (const k of ['min_value', 'max_value', 'min_length', 'max_length', 'choices', 'channel_types', 'autocomplete']) {
      if (o[k] !== undefined && o[k] !== null) out[k] = o[k];
    }
    return out;
  });
  const perms = c.default_member_permissions;
  return {
    id: old?.id ?? snowflake(),
    application_id: fake.ids.application,
    version: snowflake(),
    default_member_permissions: perms === undefined || perms === null ? null : String(perms),
    type: c.type ?? 1,
    name: c.name,
    description: c.description ?? '',
    guild_id: fake.ids.guild,
    dm_permission: true,
    contexts: null,
    integration_types: [0],
    nsfw: false,
    ...(opts.length ? { options: opts } : {}),
  };
}

export async function handleRest(fake, route, rec) {
  const h = handlers[route.def.handler];
  return h(fake, route.params, rec);
}

// Checks the parts of a message body that Discord checks beyond the schema.
// Returns an error answer or null.
function checkMessageBody(body, files) {
  if (body.content != null && chars(body.content) > 2000) {
    return fieldError('content', 'BASE_TYPE_MAX_LENGTH', 'Must be 2000 or fewer in length.');
  }
  const embeds = body.embeds || (body.embed ? [body.embed] : []);
  let total = 0;
  const embedErrors = {};
  embeds.forEach((e, i) => {
    const add = (v) => { total += trimmedChars(v); };
    add(e.title); add(e.description); add(e.footer?.text); add(e.author?.name);
    for (const f of e.fields || []) { add(f.name); add(f.value); }
    const errs = {};
    if (chars(e.title) > 256) errs.title = { _errors: [{ code: 'BASE_TYPE_MAX_LENGTH', message: 'Must be 256 or fewer in length.' }] };
    if (chars(e.description) > 4096) errs.description = { _errors: [{ code: 'BASE_TYPE_MAX_LENGTH', message: 'Must be 4096 or fewer in length.' }] };
    if ((e.fields || []).length > 25) errs.fields = { _errors: [{ code: 'BASE_TYPE_MAX_LENGTH', message: 'Must be 25 or fewer in length.' }] };
    (e.fields || []).forEach((f, j) => {
      if (!f || typeof f.name !== 'string' || !f.name.trim()) (errs.fields ||= {})[j] = { name: { _errors: [{ code: 'BASE_TYPE_REQUIRED', message: 'This field is required' }] } };
      else if (typeof f.value !== 'string' || !f.value.trim()) (errs.fields ||= {})[j] = { value: { _errors: [{ code: 'BASE_TYPE_REQUIRED', message: 'This field is required' }] } };
    });
    if (Object.keys(errs).length) embedErrors[i] = errs;
  });
  if (Object.keys(embedErrors).length) return formError({ embeds: embedErrors });
  const componentErrors = checkComponents(body.components || [], body.flags ?? 0);
  if (componentErrors) return formError({ components: componentErrors });
  if (total > 6000) return formError({ embeds: { _errors: [{ code: 'MAX_EMBED_SIZE_EXCEEDED', message: 'Embed size exceeds maximum size of 6000' }] } });
  const hasContent = typeof body.content === 'string' && body.content.trim().length > 0;
  if (!hasContent && embeds.length === 0 && !(body.components?.length) && !(body.sticker_ids?.length) && files.length === 0 && !body.poll) {
    return err(400, 50006, 'Cannot send an empty message');
  }
  const ids = new Set(files.map((f) => f.index));
  for (const [i, a] of (body.attachments || []).entries()) {
    if (!ids.has(Number(a.id))) {
      return formError({ attachments: { [i]: { id: { _errors: [{ code: 'ATTACHMENT_NOT_FOUND', message: `Attachment data not found for id ${a.id}` }] } } } });
    }
  }
  for (const f of files) {
    if (f.data.length > 10 * 1024 * 1024) return err(413, 40005, 'Request entity too large');
  }
  return null;
}

// Legacy components (action rows of buttons): the rules Discord applies that
// the schema does not express. Returns an error tree or null.
function checkComponents(rows, flags) {
  if ((flags & 32768) !== 0) return null; // components v2: left to the schema
  const errs = {};
  const seen = new Set();
  const leaf = (code, message) => ({ _errors: [{ code, message }] });
  if (rows.length > 5) return { _errors: [{ code: 'BASE_TYPE_MAX_LENGTH', message: 'Must be 5 or fewer in length.' }] };
  rows.forEach((row, i) => {
    if (row?.type !== 1) return;
    const items = row.components || [];
    if (items.length === 0 || items.length > 5) {
      errs[i] = { components: leaf('BASE_TYPE_BAD_LENGTH', 'Must be between 1 and 5 in length.') };
      return;
    }
    items.forEach((b, j) => {
      if (b?.type !== 2) return;
      let e = null;
      if (b.style === 5) {
        if (!b.url) e = { url: leaf('BASE_TYPE_REQUIRED', 'This field is required') };
        else if (b.custom_id != null) e = { custom_id: leaf('BUTTON_COMPONENT_CUSTOM_ID_NOT_ALLOWED', 'A custom id cannot be set for link buttons') };
      } else if (b.style >= 1 && b.style <= 4) {
        if (typeof b.custom_id !== 'string' || b.custom_id.length < 1) e = { custom_id: leaf('BUTTON_COMPONENT_CUSTOM_ID_REQUIRED', 'A custom id required') };
        else if (seen.has(b.custom_id)) e = { custom_id: leaf('COMPONENT_CUSTOM_ID_DUPLICATED', 'Component custom id cannot be duplicated') };
        else if (b.url != null) e = { url: leaf('BUTTON_COMPONENT_URL_NOT_ALLOWED', 'A url cannot be set for non-link buttons') };
        seen.add(b.custom_id);
      }
      if (!e && b.label == null && b.emoji == null && b.style !== 6) e = { label: leaf('BUTTON_COMPONENT_LABEL_OR_EMOJI_REQUIRED', 'A label or emoji is required') };
      if (e) ((errs[i] ||= {}).components ||= {})[j] = e;
    });
  });
  return Object.keys(errs).length ? errs : null;
}

// Discord answers components with a numeric `id` on each (in tree order).
function numberComponents(list) {
  let next = 1;
  const walk = (c) => {
    const out = { type: c.type, id: c.id ?? next, ...c };
    next = Math.max(next, out.id) + 1;
    if (Array.isArray(c.components)) out.components = c.components.map(walk);
    return out;
  };
  return structuredClone(list).map(walk);
}

function normalizeTimestamp(ts) {
  const ms = Date.parse(ts);
  return Number.isNaN(ms) ? ts : isoTimestamp(ms);
}

function renderEmbed(fake, e) {
  const out = { type: 'rich' };
  for (const k of ['url', 'title', 'description', 'color']) if (e[k] != null) out[k] = e[k];
  if (e.timestamp != null) out.timestamp = normalizeTimestamp(e.timestamp);
  if (e.fields?.length) out.fields = e.fields.map((f) => ({ name: f.name, value: f.value, inline: !!f.inline }));
  const proxy = (u) => `${fake.baseUrl}/cdn/external/${encodeURIComponent(u)}`;
  if (e.thumbnail?.url) out.thumbnail = { url: e.thumbnail.url, proxy_url: proxy(e.thumbnail.url), width: 128, height: 128, flags: 0 };
  if (e.image?.url) out.image = { url: e.image.url, proxy_url: proxy(e.image.url), width: 128, height: 128, flags: 0 };
  if (e.author?.name) out.author = { name: e.author.name, ...(e.author.url ? { url: e.author.url } : {}), ...(e.author.icon_url ? { icon_url: e.author.icon_url, proxy_icon_url: proxy(e.author.icon_url) } : {}) };
  if (e.footer?.text) out.footer = { text: e.footer.text, ...(e.footer.icon_url ? { icon_url: e.footer.icon_url, proxy_icon_url: proxy(e.footer.icon_url) } : {}) };
  out.content_scan_version = 0;
  return out;
}

// Mentions that a message body produces, after allowed_mentions.
function resolveMentions(fake, content, allowed) {
  const m = fake.model;
  const parse = allowed ? (allowed.parse || []) : ['users', 'roles', 'everyone'];
  const userIds = [...new Set([...(content || '').matchAll(/<@!?(\d+)>/g)].map((x) => x[1]))]
    .filter((id) => parse.includes('users') || (allowed?.users || []).includes(id))
    .filter((id) => m.users.has(id));
  const roleIds = [...new Set([...(content || '').matchAll(/<@&(\d+)>/g)].map((x) => x[1]))]
    .filter((id) => parse.includes('roles') || (allowed?.roles || []).includes(id))
    .filter((id) => m.roles.has(id));
  const everyone = parse.includes('everyone') && /@(everyone|here)/.test(content || '');
  return { userIds, roleIds, everyone };
}

// Builds, stores and announces a message written by the bot.
function postBotMessage(fake, channelId, body, files, extra = {}) {
  const m = fake.model;
  const id = snowflake();
  const mentions = resolveMentions(fake, body.content, body.allowed_mentions);
  const attachments = files.map((f) => {
    const meta = (body.attachments || []).find((a) => Number(a.id) === f.index) || {};
    const filename = meta.filename || f.filename || `file${f.index}`;
    const aid = snowflake();
    const path = `/cdn/attachments/${channelId}/${aid}/${encodeURIComponent(filename)}`;
    fake.attachments.set(path, { data: f.data, contentType: f.contentType });
    const ex = Math.floor(Date.now() / 1000 + 86400).toString(16);
    const qs = `?ex=${ex}&is=${Math.floor(Date.now() / 1000).toString(16)}&hm=${crypto.createHash('sha256').update(path).digest('hex')}&`;
    const a = {
      id: aid, filename, size: f.data.length, url: `${fake.baseUrl}${path}${qs}`, proxy_url: `${fake.baseUrl}${path}${qs}`,
      content_scan_version: 0,
    };
    if (f.contentType) a.content_type = f.contentType.includes('charset') || !f.contentType.startsWith('text/') ? f.contentType : `${f.contentType}; charset=utf-8`;
    if (meta.description) a.description = meta.description;
    return a;
  });
  const msg = {
    type: extra.type ?? (body.message_reference ? 19 : 0),
    content: body.content ?? '',
    mentions: mentions.userIds.map((u) => m.renderUser(u)),
    mention_roles: mentions.roleIds,
    attachments,
    embeds: (body.embeds || (body.embed ? [body.embed] : [])).map((e) => renderEmbed(fake, e)),
    timestamp: isoTimestamp(),
    edited_timestamp: null,
    flags: (body.flags ?? 0) & ~64,
    components: numberComponents(body.components || []),
    id,
    channel_id: channelId,
    author: m.renderUser(fake.ids.botUser),
    pinned: false,
    mention_everyone: mentions.everyone,
    tts: !!body.tts,
    ...(extra.fields || {}),
  };
  if (body.nonce != null) msg.nonce = body.nonce;
  if (body.message_reference?.message_id) {
    msg.message_reference = { type: 0, channel_id: channelId, message_id: body.message_reference.message_id, guild_id: fake.ids.guild };
    const ref = m.findMessage(channelId, body.message_reference.message_id);
    msg.referenced_message = ref ? structuredClone(ref) : null;
  }
  m.storeMessage(structuredClone(msg));
  const event = structuredClone(msg);
  event.guild_id = fake.ids.guild;
  event.member = m.renderMember(fake.ids.botUser, false);
  event.channel_type = m.channels.get(channelId)?.type ?? 0;
  event.mentions = event.mentions.map((u) => {
    const mem = m.renderMember(u.id, false);
    return mem ? { ...u, member: mem } : u;
  });
  fake.emitEvent('MESSAGE_CREATE', event);
  return msg;
}

function memberUpdateEvent(fake, userId) {
  return { guild_id: fake.ids.guild, ...fake.model.renderMember(userId, true) };
}

// Can the bot act on this member (timeouts, nicknames)? Discord: not the
// owner, not an administrator, and only below the bot's highest role.
function canModerate(fake, userId) {
  const m = fake.model;
  if (userId === fake.ids.botUser) return false;
  if (userId === m.guild.owner_id || m.isAdministrator(userId)) return false;
  return m.highestRolePosition(userId) < m.highestRolePosition(fake.ids.botUser);
}

const handlers = {
  getGateway(fake) {
    return { status: 200, json: { url: fake.gatewayUrl } };
  },

  getGatewayBot(fake) {
    return {
      status: 200,
      json: {
        url: fake.gatewayUrl,
        shards: 1,
        session_start_limit: {
          total: 1000,
          remaining: Math.max(0, 1000 - fake.identifies.length),
          reset_after: (fake.options.sessionStartWindowMs ?? 86_400_000) -
            (Date.now() % (fake.options.sessionStartWindowMs ?? 86_400_000)),
          max_concurrency: 1,
        },
      },
    };
  },

  getChannel(fake, p) {
    const ch = fake.model.renderChannel(p.channel_id);
    return ch ? { status: 200, json: ch } : UNKNOWN.channel();
  },

  deleteChannel(fake, p) {
    const m = fake.model;
    const ch = m.renderChannel(p.channel_id);
    if (!ch) return UNKNOWN.channel();
    m.channels.delete(ch.id);
    m.messages.delete(ch.id);
    // Children of a deleted category stay, without a parent.
    for (const c of m.channels.values()) {
      if (c.parent_id === ch.id) {
        c.parent_id = null;
        fake.emitEvent('CHANNEL_UPDATE', m.renderChannel(c.id));
      }
    }
    fake.emitEvent('CHANNEL_DELETE', structuredClone(ch));
    return { status: 200, json: ch };
  },

  listMessages(fake, p, rec) {
    const m = fake.model;
    const ch = m.channels.get(p.channel_id);
    if (!ch) return UNKNOWN.channel();
    if (ch.type === 4) return err(400, 50024, 'Cannot execute action on this channel type');
    const q = rec.query;
    const limit = q.limit === undefined ? 50 : Number(q.limit);
    if (!Number.isInteger(limit) || limit < 1 || limit > 100) {
      return fieldError('limit', limit > 100 ? 'NUMBER_TYPE_MAX' : 'NUMBER_TYPE_MIN', limit > 100 ? 'int value should be less than or equal to 100.' : 'int value should be greater than or equal to 1.');
    }
    const given = ['before', 'after', 'around'].filter((k) => q[k] !== undefined);
    let list = [...(m.messages.get(ch.id) || [])].sort((a, b) => (BigInt(b.id) > BigInt(a.id) ? 1 : -1));
    if (q.before) list = list.filter((x) => BigInt(x.id) < BigInt(q.before));
    else if (q.after) list = list.filter((x) => BigInt(x.id) > BigInt(q.after)).slice(-limit);
    else if (q.around) {
      const i = list.findIndex((x) => BigInt(x.id) <= BigInt(q.around));
      const start = Math.max(0, (i < 0 ? list.length : i) - Math.floor(limit / 2));
      list = list.slice(start);
    }
    if (given.length > 1) rec.note = 'several of before/after/around given; Discord uses one';
    return { status: 200, json: list.slice(0, limit).map((x) => structuredClone(x)) };
  },

  getMessage(fake, p) {
    const m = fake.model;
    if (!m.channels.has(p.channel_id)) return UNKNOWN.channel();
    const msg = m.findMessage(p.channel_id, p.message_id);
    return msg ? { status: 200, json: structuredClone(msg) } : UNKNOWN.message();
  },

  createMessage(fake, p, rec) {
    const m = fake.model;
    const ch = m.channels.get(p.channel_id);
    if (!ch) return UNKNOWN.channel();
    if (ch.type === 4) return err(400, 50008, 'Cannot send messages in a non-text channel');
    const { body, files } = bodyAndFiles(rec);
    const bad = checkMessageBody(body, files);
    if (bad) return bad;
    return { status: 200, json: postBotMessage(fake, ch.id, body, files) };
  },

  deleteMessage(fake, p) {
    const m = fake.model;
    if (!m.channels.has(p.channel_id)) return UNKNOWN.channel();
    if (!m.deleteMessage(p.channel_id, p.message_id)) return UNKNOWN.message();
    fake.emitEvent('MESSAGE_DELETE', { id: p.message_id, channel_id: p.channel_id, guild_id: fake.ids.guild });
    return { status: 204 };
  },

  getGuild(fake, p, rec) {
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    const withCounts = /^(true|True|1)$/.test(rec.query.with_counts || '');
    return { status: 200, json: fake.model.renderGuild(withCounts) };
  },

  listRoles(fake, p) {
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    return { status: 200, json: fake.model.renderRoles() };
  },

  listChannels(fake, p) {
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    return { status: 200, json: [...fake.model.channels.keys()].map((id) => fake.model.renderChannel(id)) };
  },

  listMembers(fake, p, rec) {
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    const limit = rec.query.limit === undefined ? 1 : Number(rec.query.limit);
    if (!Number.isInteger(limit) || limit < 1 || limit > 1000) return fieldError('limit', 'NUMBER_TYPE_MAX', 'int value should be less than or equal to 1000.');
    const after = BigInt(rec.query.after || '0');
    const ids = [...fake.model.members.keys()].filter((id) => BigInt(id) > after).sort((a, b) => (BigInt(a) < BigInt(b) ? -1 : 1));
    return { status: 200, json: ids.slice(0, limit).map((id) => fake.model.renderMember(id)) };
  },

  getMember(fake, p) {
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    const mem = fake.model.renderMember(p.user_id);
    return mem ? { status: 200, json: mem } : UNKNOWN.member();
  },

  modifyMember(fake, p, rec) {
    const m = fake.model;
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    const mem = m.members.get(p.user_id);
    if (!mem) return UNKNOWN.member();
    const body = rec.json && typeof rec.json === 'object' ? rec.json : {};
    const changes = {};
    if ('communication_disabled_until' in body) {
      const v = body.communication_disabled_until;
      if (v !== null) {
        const ms = Date.parse(v);
        if (Number.isNaN(ms)) return fieldError('communication_disabled_until', 'DATE_TYPE_PARSE', `Could not parse ${v}. Should be ISO8601.`);
        if (ms > Date.now() + 28 * 86400_000 + 60_000) {
          return fieldError('communication_disabled_until', 'BASE_TYPE_BAD_TIME', 'Cannot time out a member for more than 28 days.');
        }
        changes.communication_disabled_until = ms <= Date.now() ? null : isoTimestamp(ms);
      } else {
        changes.communication_disabled_until = null;
      }
      if (!canModerate(fake, p.user_id)) return missingPermissions();
    }
    if ('nick' in body) {
      if (p.user_id !== fake.ids.botUser && !canModerate(fake, p.user_id)) return missingPermissions();
      changes.nick = body.nick || null;
    }
    if ('roles' in body && body.roles !== null) {
      for (const r of body.roles) if (!m.roles.has(r)) return UNKNOWN.role();
      const botTop = m.highestRolePosition(fake.ids.botUser);
      const changed = [...body.roles.filter((r) => !mem.roles.includes(r)), ...mem.roles.filter((r) => !body.roles.includes(r))];
      for (const r of changed) if ((m.roles.get(r)?.position ?? 0) >= botTop || m.roles.get(r)?.managed) return missingPermissions();
      changes.roles = [...body.roles];
    }
    for (const k of ['mute', 'deaf']) {
      if (k in body && body[k] !== null) {
        if (!m.voiceStates.has(p.user_id)) return err(400, 40032, 'Target user is not connected to voice.');
        changes[k] = !!body[k];
      }
    }
    let voiceEvent = null;
    if ('channel_id' in body) {
      if (!m.voiceStates.has(p.user_id)) return err(400, 40032, 'Target user is not connected to voice.');
      if (body.channel_id !== null) {
        const target = m.channels.get(body.channel_id);
        if (!target || (target.type !== 2 && target.type !== 13)) return fieldError('channel_id', 'CHANNEL_TYPE_INVALID', 'Channel is not a voice channel.');
      }
      voiceEvent = { user_id: p.user_id, channel_id: body.channel_id };
    }
    Object.assign(mem, changes);
    if (Object.keys(changes).length) fake.emitEvent('GUILD_MEMBER_UPDATE', memberUpdateEvent(fake, p.user_id));
    if (voiceEvent) {
      const old = m.voiceStates.get(p.user_id);
      m.setVoiceState({ ...old, ...voiceEvent });
      fake.emitEvent('VOICE_STATE_UPDATE', fake.voiceStatePayload(p.user_id, voiceEvent.channel_id));
    }
    return { status: 200, json: m.renderMember(p.user_id) };
  },

  addMemberRole(fake, p) {
    return changeRole(fake, p, true);
  },

  removeMemberRole(fake, p) {
    return changeRole(fake, p, false);
  },

  getMe(fake) {
    return { status: 200, json: { ...fake.model.renderUser(fake.ids.botUser), verified: true, mfa_enabled: true, email: null, locale: 'en-US', premium_type: 0 } };
  },

  getUser(fake, p) {
    if (!isSnowflake(p.user_id)) return UNKNOWN.user();
    const u = fake.model.renderUser(p.user_id);
    return u ? { status: 200, json: u } : UNKNOWN.user();
  },

  createChannel(fake, p, rec) {
    const m = fake.model;
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    const body = rec.json && typeof rec.json === 'object' ? rec.json : {};
    if (typeof body.name !== 'string') return fieldError('name', 'BASE_TYPE_REQUIRED', 'This field is required');
    const type = body.type ?? 0;
    if (m.channels.size >= 500) return err(400, 30013, 'Maximum number of guild channels reached (500)');
    let parentId = body.parent_id ?? null;
    if (parentId !== null) {
      const parent = m.channels.get(parentId);
      if (type === 4) return fieldError('parent_id', 'CHANNEL_PARENT_INVALID_TYPE', 'Categories cannot have subcategories');
      if (!parent || parent.type !== 4) return fieldError('parent_id', 'CHANNEL_PARENT_INVALID', 'Category does not exist');
      const children = [...m.channels.values()].filter((c) => c.parent_id === parentId).length;
      if (children >= 50) return fieldError('parent_id', 'CHANNEL_PARENT_MAX_CHANNELS', 'Maximum number of channels in category reached (50)');
    }
    const overwrites = [];
    for (const [i, o] of (body.permission_overwrites || []).entries()) {
      const isRole = m.roles.has(o.id);
      const isMember = m.members.has(o.id);
      const otype = o.type ?? (isRole ? 0 : 1);
      if ((otype === 0 && !isRole) || (otype === 1 && !isMember)) {
        return formError({ permission_overwrites: { [i]: { id: { _errors: [{ code: otype === 0 ? 'UNKNOWN_ROLE' : 'UNKNOWN_USER', message: otype === 0 ? 'Unknown role' : 'Unknown member' }] } } } });
      }
      const allow = BigInt(o.allow ?? 0);
      const deny = BigInt(o.deny ?? 0);
      // Overwrites may only allow or deny permissions the bot has, and allowing
      // MANAGE_ROLES in one needs ADMINISTRATOR.
      if (!m.isAdministrator(fake.ids.botUser)) {
        const have = m.guildPermissions(fake.ids.botUser);
        if (((allow | deny) & ~have) !== 0n || (allow & (1n << 28n)) !== 0n) return missingPermissions();
      }
      overwrites.push({ id: o.id, type: otype, allow: allow.toString(), deny: deny.toString() });
    }
    let name = body.name;
    if (type === 0 || type === 5 || type === 15) {
      name = name.toLowerCase().trim().replace(/\s+/g, '-');
    }
    const position = [...m.channels.values()].filter((c) => c.parent_id === parentId).reduce((a, c) => Math.max(a, c.position + 1), 0);
    const ch = m.addChannel({
      id: snowflake(), type, name, parent_id: parentId, position: body.position ?? position,
      permission_overwrites: overwrites, topic: body.topic, nsfw: body.nsfw, rate_limit_per_user: body.rate_limit_per_user,
      bitrate: body.bitrate, user_limit: body.user_limit,
    });
    const out = m.renderChannel(ch.id);
    fake.emitEvent('CHANNEL_CREATE', structuredClone(out));
    return { status: 201, json: out };
  },

  interactionCallback(fake, p, rec) {
    const m = fake.model;
    const it = m.interactions.get(p.interaction_id);
    if (!it || it.token !== p.interaction_token) return UNKNOWN.interaction();
    if (it.answered) return err(400, 40060, 'Interaction has already been acknowledged.');
    // Judged by the request's arrival, so a slow test process does not make the bot late.
    if (rec.at - it.createdAt > fake.options.interactionDeadlineMs) {
      it.expired = true;
      return UNKNOWN.interaction();
    }
    const body = rec.json && typeof rec.json === 'object' ? rec.json : {};
    const data = body.data || {};
    if ((body.type === 4 || body.type === 7) && data.content != null && chars(data.content) > 2000) {
      return formError({ data: { content: { _errors: [{ code: 'BASE_TYPE_MAX_LENGTH', message: 'Must be 2000 or fewer in length.' }] } } });
    }
    if (body.type === 4) {
      const files = [];
      const bad = checkMessageBody(data, files);
      if (bad) return bad;
    }
    if (body.type === 7 && data.components) {
      const ce = checkComponents(data.components, data.flags ?? 0);
      if (ce) return formError({ data: { components: ce } });
    }
    it.answered = true;
    it.responses.push({ type: body.type, data, at: performance.now() });
    it.answers?.push({ kind: body.type === 5 ? 'defer' : 'callback', type: body.type, ephemeral: ((data.flags ?? 0) & 64) !== 0, content: data.content ?? '', embeds: data.embeds || [], at: rec.at });
    let resource = null;
    if (body.type === 4) {
      const ephemeral = ((data.flags ?? 0) & 64) !== 0;
      const fields = { interaction_metadata: { id: it.id, type: 3, user: m.renderUser(rec.interactionUser || fake.ids.member), authorizing_integration_owners: { 0: fake.ids.guild }, interacted_message_id: it.messageId }, application_id: fake.ids.application, webhook_id: fake.ids.application };
      if (ephemeral) {
        resource = { type: 4, message: { id: snowflake(), channel_id: it.channelId, content: data.content ?? '', flags: 64 } };
        it.ephemeralReply = resource.message;
      } else {
        resource = { type: 4, message: postBotMessage(fake, it.channelId, data, [], { type: 19, fields }) };
      }
    } else if (body.type === 7 && it.messageId) {
      const msg = m.findMessage(it.channelId, it.messageId);
      if (msg) {
        if ('content' in data) msg.content = data.content ?? '';
        if ('components' in data) msg.components = numberComponents(data.components || []);
        if ('embeds' in data) msg.embeds = (data.embeds || []).map((e) => renderEmbed(fake, e));
        msg.edited_timestamp = isoTimestamp();
        fake.emitEvent('MESSAGE_UPDATE', { ...structuredClone(msg), guild_id: fake.ids.guild });
        resource = { type: 7, message: structuredClone(msg) };
      }
    }
    if (body.type === 5) {
      // Deferred: the member sees "thinking" until the original response is edited.
      const ephemeral = ((data.flags ?? 0) & 64) !== 0;
      it.original = { id: snowflake(), channel_id: it.channelId, content: '', flags: ephemeral ? 64 : 0, deferred: true, edits: [] };
    }
    if (/^(true|True|1)$/.test(rec.query.with_response || '')) {
      return { status: 200, json: { interaction: { id: it.id, type: 3, activity_instance_id: null, response_message_id: resource?.message?.id ?? null, response_message_loading: body.type === 5, response_message_ephemeral: ((data.flags ?? 0) & 64) !== 0 }, resource } };
    }
    return { status: 204 };
  },

  listGuildCommands(fake, p) {
    if (p.application_id !== fake.ids.application) return err(403, 50001, 'Missing Access');
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    return { status: 200, json: structuredClone(fake.model.commands) };
  },

  // Bulk Overwrite: the list replaces the guild's commands (a command of
  // the same name keeps its ID). Names: Discord's pattern, lower case,
  // unique.
  bulkOverwriteGuildCommands(fake, p, rec) {
    if (p.application_id !== fake.ids.application) return err(403, 50001, 'Missing Access');
    if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
    const list = Array.isArray(rec.json) ? rec.json : [];
    const nameOk = (n) => typeof n === 'string' && /^[-_\p{L}\p{N}\p{sc=Deva}\p{sc=Thai}]{1,32}$/u.test(n) && n === n.toLowerCase();
    const errors = {};
    const seen = new Set();
    list.forEach((c, i) => {
      if (!nameOk(c.name)) errors[i] = { name: { _errors: [{ code: 'APPLICATION_COMMAND_INVALID_NAME', message: 'Command name is invalid' }] } };
      else if (seen.has(c.name)) errors[i] = { name: { _errors: [{ code: 'APPLICATION_COMMANDS_DUPLICATE_NAME', message: 'Application command names must be unique' }] } };
      seen.add(c.name);
      (c.options || []).forEach((o, j) => {
        if (!nameOk(o.name)) (errors[i] ||= {}).options = { [j]: { name: { _errors: [{ code: 'APPLICATION_COMMAND_INVALID_NAME', message: 'Command name is invalid' }] } } };
      });
      // Required options come first.
      const opts = c.options || [];
      const firstOptional = opts.findIndex((o) => !o.required);
      if (firstOptional >= 0 && opts.slice(firstOptional).some((o) => o.required)) {
        (errors[i] ||= {}).options = { _errors: [{ code: 'APPLICATION_COMMAND_OPTIONS_REQUIRED_INVALID', message: 'Required options must be placed before non-required options' }] };
      }
      if (!c.description) (errors[i] ||= {}).description = { _errors: [{ code: 'BASE_TYPE_REQUIRED', message: 'This field is required' }] };
    });
    if (Object.keys(errors).length) return formError(errors);
    const old = new Map(fake.model.commands.map((c) => [c.name, c]));
    fake.model.commands = list.map((c) => renderCommand(fake, c, old.get(c.name)));
    return { status: 200, json: structuredClone(fake.model.commands) };
  },

  // Delete Original Interaction Response (also a deferred one).
  deleteOriginalResponse(fake, p, rec) {
    const { it, error } = webhookInteraction(fake, p, rec);
    if (error) return error;
    if (!it.original || it.original.deleted) return err(404, 10008, 'Unknown Message');
    it.original.deleted = true;
    it.answers.push({ kind: 'delete', at: rec.at });
    return { status: 204 };
  },

  // Create Followup Message: only after the interaction was answered; an
  // ephemeral one (flags 64) only its member sees, any other is posted in
  // the channel.
  createFollowup(fake, p, rec) {
    const { it, error } = webhookInteraction(fake, p, rec);
    if (error) return error;
    if (!it.answered) return err(400, 40060, 'Interaction has not been acknowledged.');
    const { body, files } = bodyAndFiles(rec);
    const bad = checkMessageBody(body, files);
    if (bad) return bad;
    const ephemeral = ((body.flags ?? 0) & 64) !== 0;
    let msg;
    if (ephemeral) {
      msg = { id: snowflake(), channel_id: it.channelId, content: body.content ?? '', embeds: body.embeds || [], flags: 64, attachments: [] };
    } else {
      msg = postBotMessage(fake, it.channelId, body, files, { type: 0 });
    }
    it.answers.push({ kind: 'followup', ephemeral, content: body.content ?? '', embeds: body.embeds || [], files: files.map((f) => f.filename), at: rec.at });
    return { status: 200, json: { ...msg, webhook_id: fake.ids.application, application_id: fake.ids.application } };
  },

  // Edit Original Interaction Response: the webhook ID is the application's,
  // the token the interaction's; only after a response was made, and within
  // 15 minutes of the interaction.
  editOriginalResponse(fake, p, rec) {
    const m = fake.model;
    const { it, error } = webhookInteraction(fake, p, rec);
    if (error) return error;
    if (!it.original) return err(404, 10008, 'Unknown Message');
    if (it.original.deleted) return err(404, 10008, 'Unknown Message');
    const { body, files } = bodyAndFiles(rec);
    if (body.content != null && chars(body.content) > 2000) return fieldError('content', 'BASE_TYPE_MAX_LENGTH', 'Must be 2000 or fewer in length.');
    const bad = checkMessageBody({ content: it.original.content, embeds: it.original.embeds, ...body }, files);
    if (bad) return bad;
    if ('content' in body) it.original.content = body.content ?? '';
    if ('embeds' in body) it.original.embeds = body.embeds || [];
    if (files.length) it.original.files = files.map((f) => f.filename);
    it.original.deferred = false;
    it.original.edits.push({ content: it.original.content, at: rec.at });
    it.answers?.push({ kind: 'edit', ephemeral: (it.original.flags & 64) !== 0, content: it.original.content, embeds: it.original.embeds || [], files: it.original.files || [], at: rec.at });
    return {
      status: 200,
      json: {
        type: 19, content: it.original.content, mentions: [], mention_roles: [], attachments: [], embeds: [], timestamp: isoTimestamp(),
        edited_timestamp: isoTimestamp(), flags: it.original.flags, components: [], id: it.original.id, channel_id: it.channelId,
        author: m.renderUser(fake.ids.botUser), pinned: false, mention_everyone: false, tts: false,
        application_id: fake.ids.application, webhook_id: fake.ids.application,
      },
    };
  },
};

// Kicks and bans: never the owner, and only members whose highest role is
// below the bot's (administrators included, unlike timeouts).
function canRemove(fake, userId) {
  const m = fake.model;
  if (userId === fake.ids.botUser || userId === m.guild.owner_id) return false;
  return m.highestRolePosition(userId) < m.highestRolePosition(fake.ids.botUser);
}

// The member leaves the guild (kick or ban): GUILD_MEMBER_REMOVE.
function dropMember(fake, userId) {
  const m = fake.model;
  m.members.delete(userId);
  m.voiceStates.delete(userId);
  fake.emitEvent('GUILD_MEMBER_REMOVE', { guild_id: fake.ids.guild, user: m.renderUser(userId) });
}

function removeMember(fake, p) {
  if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
  if (!fake.model.members.has(p.user_id)) return UNKNOWN.member();
  if (!canRemove(fake, p.user_id)) return missingPermissions();
  dropMember(fake, p.user_id);
  return { status: 204 };
}

function createBan(fake, p, rec) {
  const m = fake.model;
  if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
  if (!isSnowflake(p.user_id) || !m.users.has(p.user_id)) return UNKNOWN.user();
  if (m.members.has(p.user_id) && !canRemove(fake, p.user_id)) return missingPermissions();
  if (p.user_id === m.guild.owner_id) return missingPermissions();
  m.bans.set(p.user_id, { user: m.renderUser(p.user_id), reason: rec.auditLogReason ?? null });
  if (m.members.has(p.user_id)) dropMember(fake, p.user_id);
  return { status: 204 };
}

function removeBan(fake, p) {
  const m = fake.model;
  if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
  if (!m.bans.has(p.user_id)) return err(404, 10026, 'Unknown Ban');
  m.bans.delete(p.user_id);
  return { status: 204 };
}

// Bulk Delete: 2-100 distinct IDs (the schema), none older than 14 days;
// IDs of messages that do not exist are passed over, as Discord does.
function bulkDeleteMessages(fake, p, rec) {
  const m = fake.model;
  if (!m.channels.has(p.channel_id)) return UNKNOWN.channel();
  const ids = rec.json?.messages || [];
  const cutoff = BigInt(Date.now() - 14 * 86400_000 - 1420070400000) << 22n;
  if (ids.some((id) => BigInt(id) < cutoff)) return err(400, 50034, 'You can only bulk delete messages that are under 14 days old.');
  const gone = ids.filter((id) => m.deleteMessage(p.channel_id, id));
  if (gone.length) fake.emitEvent('MESSAGE_DELETE_BULK', { ids: gone, channel_id: p.channel_id, guild_id: fake.ids.guild });
  return { status: 204 };
}

// Modify Channel: the fields of a guild text channel this fake keeps.
function modifyChannel(fake, p, rec) {
  const m = fake.model;
  const ch = m.channels.get(p.channel_id);
  if (!ch) return UNKNOWN.channel();
  const body = rec.json && typeof rec.json === 'object' ? rec.json : {};
  if ('rate_limit_per_user' in body) {
    const v = body.rate_limit_per_user;
    if (!Number.isInteger(v) || v < 0 || v > 21600) return fieldError('rate_limit_per_user', 'NUMBER_TYPE_MAX', 'int value should be less than or equal to 21600.');
    ch.rate_limit_per_user = v;
  }
  for (const k of ['name', 'topic', 'nsfw']) if (k in body) ch[k] = body[k];
  const out = m.renderChannel(ch.id);
  fake.emitEvent('CHANNEL_UPDATE', structuredClone(out));
  return { status: 200, json: out };
}

// Edit Message: only the bot's own messages.
function editMessage(fake, p, rec) {
  const m = fake.model;
  if (!m.channels.has(p.channel_id)) return UNKNOWN.channel();
  const msg = m.findMessage(p.channel_id, p.message_id);
  if (!msg) return UNKNOWN.message();
  if (msg.author?.id !== fake.ids.botUser) return err(403, 50005, 'Cannot edit a message authored by another user');
  const body = rec.json && typeof rec.json === 'object' ? rec.json : {};
  if (body.content != null && chars(body.content) > 2000) return fieldError('content', 'BASE_TYPE_MAX_LENGTH', 'Must be 2000 or fewer in length.');
  if ('content' in body) msg.content = body.content ?? '';
  if ('embeds' in body) msg.embeds = (body.embeds || []).map((e) => renderEmbed(fake, e));
  msg.edited_timestamp = isoTimestamp();
  fake.emitEvent('MESSAGE_UPDATE', { ...structuredClone(msg), guild_id: fake.ids.guild });
  return { status: 200, json: structuredClone(msg) };
}

Object.assign(handlers, { removeMember, createBan, removeBan, bulkDeleteMessages, modifyChannel, editMessage });

function changeRole(fake, p, add) {
  const m = fake.model;
  if (p.guild_id !== fake.ids.guild) return UNKNOWN.guild();
  const mem = m.members.get(p.user_id);
  if (!mem) return UNKNOWN.member();
  const role = m.roles.get(p.role_id);
  if (!role || role.id === fake.ids.guild) return UNKNOWN.role();
  if (role.managed || role.position >= m.highestRolePosition(fake.ids.botUser)) return missingPermissions();
  const has = mem.roles.includes(role.id);
  if (add && !has) mem.roles.push(role.id);
  if (!add && has) mem.roles = mem.roles.filter((r) => r !== role.id);
  if (add !== has) fake.emitEvent('GUILD_MEMBER_UPDATE', memberUpdateEvent(fake, p.user_id));
  return { status: 204 };
}

export { PERM };
