// The gateway side of the fake (v9, JSON text frames): HELLO, IDENTIFY ->
// READY + GUILD_CREATE, heartbeats, RESUME with replay, op 8 member chunks,
// presence updates, the send limit, close codes, and the scripting hooks.
// Mixed into FakeDiscord (this = the fake).
import crypto from 'node:crypto';
import { performance } from 'node:perf_hooks';
import { snowflake } from './snowflake.mjs';

export const INTENTS = {
  GUILDS: 1, GUILD_MEMBERS: 2, GUILD_MODERATION: 4, GUILD_EXPRESSIONS: 8, GUILD_INTEGRATIONS: 16,
  GUILD_WEBHOOKS: 32, GUILD_INVITES: 64, GUILD_VOICE_STATES: 128, GUILD_PRESENCES: 256,
  GUILD_MESSAGES: 512, GUILD_MESSAGE_REACTIONS: 1024, GUILD_MESSAGE_TYPING: 2048, DIRECT_MESSAGES: 4096,
  DIRECT_MESSAGE_REACTIONS: 8192, DIRECT_MESSAGE_TYPING: 16384, MESSAGE_CONTENT: 32768,
  GUILD_SCHEDULED_EVENTS: 65536, AUTO_MODERATION_CONFIGURATION: 1 << 20, AUTO_MODERATION_EXECUTION: 1 << 21,
  GUILD_MESSAGE_POLLS: 1 << 24, DIRECT_MESSAGE_POLLS: 1 << 25,
};
const VALID_INTENTS = Object.values(INTENTS).reduce((a, b) => a | b, 0);
const PRIVILEGED = INTENTS.GUILD_MEMBERS | INTENTS.GUILD_PRESENCES | INTENTS.MESSAGE_CONTENT;

// Which intent an event needs (events not listed need none).
const EVENT_INTENT = {
  GUILD_UPDATE: INTENTS.GUILDS, GUILD_DELETE: INTENTS.GUILDS,
  GUILD_ROLE_CREATE: INTENTS.GUILDS, GUILD_ROLE_UPDATE: INTENTS.GUILDS, GUILD_ROLE_DELETE: INTENTS.GUILDS,
  CHANNEL_CREATE: INTENTS.GUILDS, CHANNEL_UPDATE: INTENTS.GUILDS, CHANNEL_DELETE: INTENTS.GUILDS,
  CHANNEL_PINS_UPDATE: INTENTS.GUILDS, THREAD_CREATE: INTENTS.GUILDS, THREAD_UPDATE: INTENTS.GUILDS,
  THREAD_DELETE: INTENTS.GUILDS,
  GUILD_MEMBER_ADD: INTENTS.GUILD_MEMBERS, GUILD_MEMBER_UPDATE: INTENTS.GUILD_MEMBERS,
  GUILD_MEMBER_REMOVE: INTENTS.GUILD_MEMBERS,
  GUILD_BAN_ADD: INTENTS.GUILD_MODERATION, GUILD_BAN_REMOVE: INTENTS.GUILD_MODERATION,
  VOICE_STATE_UPDATE: INTENTS.GUILD_VOICE_STATES,
  PRESENCE_UPDATE: INTENTS.GUILD_PRESENCES,
  MESSAGE_CREATE: INTENTS.GUILD_MESSAGES, MESSAGE_UPDATE: INTENTS.GUILD_MESSAGES,
  MESSAGE_DELETE: INTENTS.GUILD_MESSAGES, MESSAGE_DELETE_BULK: INTENTS.GUILD_MESSAGES,
  MESSAGE_REACTION_ADD: INTENTS.GUILD_MESSAGE_REACTIONS, MESSAGE_REACTION_REMOVE: INTENTS.GUILD_MESSAGE_REACTIONS,
  TYPING_START: INTENTS.GUILD_MESSAGE_TYPING,
};

// Close codes that end the session (a resume afterwards gets op 9 false).
const SESSION_ENDING = new Set([4003, 4004, 4007, 4009, 4010, 4011, 4012, 4013, 4014]);

export const CLOSE_REASONS = {
  4000: 'Unknown error.', 4001: 'Unknown opcode.', 4002: 'Error while decoding payload.',
  4003: 'Not authenticated.', 4004: 'Authentication failed.', 4005: 'Already authenticated.',
  4007: 'Invalid seq.', 4008: 'Rate limited.', 4009: 'Session timed out.', 4010: 'Invalid shard.',
  4011: 'Sharding required.', 4012: 'Invalid API version.', 4013: 'Invalid intent(s).',
  4014: 'Disallowed intent(s).',
};

const isInt = (x) => Number.isInteger(x);

// One unmasked, unfragmented WebSocket text frame (server to client).
export function wsTextFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  const n = payload.length;
  let head;
  if (n < 126) head = Buffer.from([0x81, n]);
  else if (n < 65536) head = Buffer.from([0x81, 126, n >> 8, n & 255]);
  else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}
const isObj = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);

export const GatewayMixin = {
  initGateway() {
    this.sessions = new Map();
    this.session = null;         // the session fake.dispatch sends to
    this.conns = new Set();
    this.acking = true;
    this.refuse = { count: 0, mode: 'destroy' };
    this.readyCount = 0;
    this.resumedCount = 0;
    // Dispatch frames written to a live connection, replays included: what
    // a client that read everything has been given (see BotProcess.idle).
    this.dispatchesSent = 0;
    this.nextConnId = 1;
    this.memberRequestAt = new Map();
    this.allowedPrivilegedIntents = this.options.allowedPrivilegedIntents ?? PRIVILEGED;
  },

  shutdownGateway() {
    for (const c of this.conns) {
      clearInterval(c.timer);
      try { c.ws.terminate(); } catch { /* already gone */ }
    }
    this.conns.clear();
  },

  // ---- scripting ----

  // Refuses the next n gateway connection attempts: 'destroy' (TCP reset
  // before the upgrade) or '503' (HTTP 503 answer to the upgrade).
  refuseConnections(n, mode = 'destroy') {
    this.refuse = { count: n, mode };
  },

  currentConnection() {
    return this.session?.conn || null;
  },

  closeSession(code = 4000, reason = CLOSE_REASONS[code] || '') {
    const c = this.currentConnection();
    if (!c) throw new Error('no connected gateway session to close');
    this.serverClose(c, code, reason);
  },

  dropConnection() {
    const c = this.currentConnection();
    if (!c) throw new Error('no connected gateway session to drop');
    this.serverCloses.push({ connId: c.id, drop: true, at: performance.now() });
    c.closedByServer = true;
    this.detach(c);
    c.ws.terminate();
  },

  sendReconnect() {
    const c = this.currentConnection();
    if (!c) throw new Error('no connected gateway session');
    this.send(c, { op: 7, d: null });
    // Discord closes the socket itself a few seconds later.
    setTimeout(() => {
      if (c.ws.readyState === c.ws.OPEN) this.serverClose(c, 4000, 'Reconnect requested.');
    }, this.options.reconnectGraceMs).unref();
  },

  sendInvalidSession(resumable = false) {
    const c = this.currentConnection();
    if (!c) throw new Error('no connected gateway session');
    if (!resumable) this.invalidate(c.session);
    this.send(c, { op: 9, d: !!resumable });
    // The socket stays open but carries no session any more: the client may
    // identify (or resume) on it or on a new connection.
    this.detach(c);
    c.session = null;
  },

  requestHeartbeat() {
    const c = this.currentConnection();
    if (!c) throw new Error('no connected gateway session');
    c.heartbeatRequests += 1;
    this.send(c, { op: 1, d: null });
  },

  stopAcking() {
    this.acking = false;
  },

  resumeAcking() {
    this.acking = true;
  },

  setHeartbeatInterval(ms) {
    this.options.heartbeatInterval = ms;
  },

  waitForReady(timeoutMs = 10_000, count = 1) {
    return this.waitFor('ready', () => this.readyCount >= count && this.session, timeoutMs, `READY #${count}`);
  },

  waitForResumed(timeoutMs = 10_000, count = 1) {
    return this.waitFor('resumed', () => this.resumedCount >= count, timeoutMs, `RESUMED #${count}`);
  },

  waitForIdentify(timeoutMs = 10_000, count = 1) {
    return this.waitFor('gateway', () => this.identifies.length >= count && this.identifies[count - 1], timeoutMs, `IDENTIFY #${count}`);
  },

  waitForGateway(pred, timeoutMs = 10_000) {
    return this.waitFor('gateway', () => this.gatewayLog.find(pred), timeoutMs, `a gateway payload matching ${pred}`);
  },

  // Resolves (true) once no gateway connection is open any more, or (false)
  // after timeoutMs. Used after a bot process ended: its sockets close with it,
  // but the server may see that a moment after the exit.
  waitForNoConnections(timeoutMs = 2000) {
    return this.waitFor('connection-closed', () => this.conns.size === 0, timeoutMs, 'all gateway connections closed')
      .then(() => true, () => false);
  },

  waitForClientClose(timeoutMs = 10_000, count = 1) {
    return this.waitFor('client-close', () => this.clientCloses[count - 1], timeoutMs, `client close #${count}`);
  },

  // ---- dispatch ----

  // Test entry: applies the event to the model, then sends it. Returns the
  // sequence number, or null when no session could take it.
  dispatch(t, d) {
    this.applyToModel(t, d);
    return this.emitEvent(t, d);
  },

  // Sends an event to the current session (buffered for replay while it is
  // disconnected). Events the session's intents exclude are not sent.
  emitEvent(t, d) {
    const s = this.session;
    if (!s || !s.valid) {
      this.droppedEvents.push({ t, d, at: performance.now(), reason: 'no session' });
      return null;
    }
    const need = EVENT_INTENT[t];
    const ownMemberUpdate = t === 'GUILD_MEMBER_UPDATE' && d?.user?.id === this.ids.botUser;
    if (need && !(s.intents & need) && !ownMemberUpdate) {
      this.droppedEvents.push({ t, d, at: performance.now(), reason: 'intent not requested' });
      return null;
    }
    return this.sessionSend(s, t, d);
  },

  sessionSend(s, t, d) {
    s.seq += 1;
    const frame = { t, s: s.seq, op: 0, d };
    const text = JSON.stringify(frame);
    // Bounded histories, trimmed in batches (amortised O(1) per event).
    const cap = this.options.replayBufferSize;
    s.events.push({ s: s.seq, t, text });
    if (s.events.length > cap * 1.25) s.events.splice(0, s.events.length - cap);
    this.dispatched.push({ t, s: s.seq, sessionId: s.id, at: performance.now() });
    if (this.dispatched.length > cap * 1.25) this.dispatched.splice(0, this.dispatched.length - cap);
    if (s.conn && s.conn.live) {
      s.conn.ws.send(text);
      this.dispatchesSent += 1;
    }
    return s.seq;
  },

  // Benchmark fast path: `count` MESSAGE_CREATE events built from one
  // template (fresh id and sequence each), written as fast as the socket
  // takes them. The model is not updated. Resolves {sent, ms}.
  async floodMessages(count, opts = {}) {
    const s = this.session;
    if (!s || !s.conn || !s.conn.live) throw new Error('no connected gateway session to flood');
    const d = this.messagePayload(opts);
    const json = JSON.stringify(d);
    const marker = `"id":"${d.id}"`;
    const at = json.indexOf(marker);
    const pre = json.slice(0, at) + '"id":"';
    const post = json.slice(at + marker.length - 1);
    const cap = this.options.replayBufferSize;
    const ws = s.conn.ws;
    const t0 = performance.now();
    let sent = 0;
    while (sent < count) {
      if (s.conn?.ws !== ws || ws.readyState !== ws.OPEN) break;
      if (ws.bufferedAmount > 8 * 1024 * 1024) {
        await new Promise((r) => setTimeout(r, 1));
        continue;
      }
      const end = Math.min(count, sent + 1000);
      // Unmasked server text frames, written straight to the socket in one
      // batch (ws adds nothing else: no compression, no fragmentation).
      const frames = [];
      for (; sent < end; sent++) {
        s.seq += 1;
        const text = `{"t":"MESSAGE_CREATE","s":${s.seq},"op":0,"d":${pre}${snowflake()}${post}}`;
        s.events.push({ s: s.seq, t: 'MESSAGE_CREATE', text });
        frames.push(wsTextFrame(text));
      }
      this.dispatchesSent += frames.length;
      ws._socket.write(Buffer.concat(frames));
      await new Promise((r) => setImmediate(r));
      if (s.events.length > cap * 1.25) s.events.splice(0, s.events.length - cap);
    }
    return { sent, ms: performance.now() - t0 };
  },

  // ---- connections ----

  onUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://x');
    if (url.pathname !== '/gateway' && url.pathname !== '/gateway/' && url.pathname !== '/resume-gateway' && url.pathname !== '/resume-gateway/') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (this.refuse.count > 0) {
      this.refuse.count -= 1;
      this.connections.push({ refused: this.refuse.mode, path: url.pathname, query: Object.fromEntries(url.searchParams), at: performance.now() });
      this.emit('refused');
      if (this.refuse.mode === '503') {
        socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\nConnection: close\r\n\r\nService Unavailable');
      } else {
        socket.destroy();
      }
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, url));
  },

  onConnection(ws, url) {
    const c = {
      id: this.nextConnId++,
      ws,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      openedAt: performance.now(),
      session: null,
      live: false,
      received: [],
      lastBeatAt: null,
      beats: 0,
      acks: 0,
      heartbeatRequests: 0,
      closedByServer: false,
    };
    this.conns.add(c);
    this.connections.push({ id: c.id, path: c.path, query: c.query, at: c.openedAt });
    const q = c.query;
    if (q.v !== '9') this.violation('gateway-url', `gateway connection without v=9 (query ${JSON.stringify(q)}, path ${c.path})`);
    if (q.encoding !== 'json') this.violation('gateway-url', `gateway connection without encoding=json (query ${JSON.stringify(q)}, path ${c.path})`);
    if (q.compress) this.violation('gateway-url', `compression ${q.compress} requested; the fake speaks plain JSON`);

    ws.on('message', (data, isBinary) => this.onFrame(c, data, isBinary));
    ws.on('close', (code, reason) => this.onClose(c, code, reason.toString()));
    ws.on('error', () => { /* close follows */ });
    this.emit('connection', c);

    if (q.v !== undefined && q.v !== '9' && q.v !== '10') {
      this.serverClose(c, 4012, CLOSE_REASONS[4012]);
      return;
    }
    this.send(c, { t: null, s: null, op: 10, d: { heartbeat_interval: this.options.heartbeatInterval, _trace: ['["gateway-prd-fake",{"micros":0.0}]'] } });
    c.helloAt = performance.now();
    if (this.options.heartbeatTimeout) {
      c.timer = setInterval(() => this.checkHeartbeat(c), Math.min(1000, this.options.heartbeatInterval / 4));
      c.timer.unref();
    }
  },

  checkHeartbeat(c) {
    const now = performance.now();
    const period = Math.min(1000, this.options.heartbeatInterval / 4);
    // If this process itself stalled, beats may sit unread in the socket:
    // judge only on a check that ran on time.
    const lag = c.lastCheckAt === undefined ? 0 : now - c.lastCheckAt - period;
    c.lastCheckAt = now;
    if (lag > 250) return;
    const last = c.lastBeatAt ?? c.helloAt;
    const interval = this.options.heartbeatInterval;
    if (now - last > interval * 1.5 + 1000) {
      // Discord drops a connection whose heartbeats stopped; the session stays resumable.
      this.notes.push({ at: performance.now(), what: 'heartbeat timeout', connId: c.id });
      clearInterval(c.timer);
      c.closedByServer = true;
      this.serverCloses.push({ connId: c.id, drop: true, reason: 'heartbeat timeout', at: performance.now() });
      this.detach(c);
      c.ws.terminate();
    }
  },

  send(c, obj) {
    if (c.ws.readyState === c.ws.OPEN) c.ws.send(JSON.stringify(obj));
  },

  serverClose(c, code, reason = CLOSE_REASONS[code] || '') {
    c.closedByServer = true;
    this.serverCloses.push({ connId: c.id, code, reason, at: performance.now() });
    if (SESSION_ENDING.has(code) && c.session) this.invalidate(c.session);
    this.detach(c);
    try {
      c.ws.close(code, reason);
    } catch { /* already closing */ }
    // Don't wait forever for the client's closing handshake.
    setTimeout(() => c.ws.terminate(), 2000).unref();
  },

  detach(c) {
    clearInterval(c.timer);
    c.live = false;
    if (c.session && c.session.conn === c) {
      c.session.conn = null;
      c.session.disconnectedAt = performance.now();
    }
  },

  invalidate(s) {
    if (!s) return;
    s.valid = false;
    if (this.session === s) this.session = null;
  },

  onClose(c, code, reason) {
    this.conns.delete(c);
    clearInterval(c.timer);
    if (!c.closedByServer) {
      const rec = { connId: c.id, code, reason, at: performance.now(), sessionId: c.session?.id ?? null };
      this.clientCloses.push(rec);
      // 1000/1001 from the client end the session (no resume afterwards).
      if ((code === 1000 || code === 1001) && c.session) this.invalidate(c.session);
      this.emit('client-close', rec);
    }
    this.detach(c);
    this.emit('connection-closed', c);
  },

  onFrame(c, data, isBinary) {
    // Nothing more is read once the server has closed or dropped the connection.
    if (c.closedByServer) return;
    const at = performance.now();
    if (isBinary) {
      this.violation('gateway', 'binary frame received; JSON encoding uses text frames');
      return this.serverClose(c, 4002);
    }
    if (data.length > 4096) {
      this.violation('gateway', `frame of ${data.length} bytes (limit 4096)`);
      return this.serverClose(c, 4002);
    }
    // Send limit: 120 payloads per 60 s per connection.
    c.received.push(at);
    while (c.received.length && c.received[0] < at - 60_000) c.received.shift();
    if (c.received.length > 120) {
      this.violation('gateway-rate', `more than 120 payloads in 60 s on connection ${c.id}`);
      return this.serverClose(c, 4008);
    }
    let p;
    try {
      p = JSON.parse(data.toString('utf8'));
    } catch (e) {
      this.violation('gateway', `undecodable payload: ${e.message}`);
      return this.serverClose(c, 4002);
    }
    if (!isObj(p) || !isInt(p.op)) {
      this.violation('gateway', `payload without an integer op: ${data.toString('utf8').slice(0, 200)}`);
      return this.serverClose(c, 4002);
    }
    const entry = { op: p.op, d: p.d, at, connId: c.id };
    this.gatewayLog.push(entry);
    this.emit('gateway', entry);
    switch (p.op) {
      case 1: return this.onHeartbeat(c, p);
      case 2: return this.onIdentify(c, p);
      case 3: return this.onPresence(c, p);
      case 4: return this.requireSession(c) && undefined;
      case 6: return this.onResume(c, p);
      case 8: return this.onRequestMembers(c, p);
      default:
        this.violation('gateway', `unknown opcode ${p.op}`);
        return this.serverClose(c, 4001);
    }
  },

  requireSession(c) {
    if (c.live) return true;
    this.violation('gateway', 'payload sent before IDENTIFY/RESUME');
    this.serverClose(c, 4003);
    return false;
  },

  onHeartbeat(c, p) {
    if (p.d !== null && !isInt(p.d)) {
      this.violation('gateway', `heartbeat d must be the last sequence or null, got ${JSON.stringify(p.d)}`);
      return this.serverClose(c, 4002);
    }
    c.lastBeatAt = performance.now();
    c.beats += 1;
    if (c.session && p.d !== null && p.d > c.session.seq) {
      this.violation('gateway', `heartbeat carries seq ${p.d}, beyond the last sent ${c.session.seq}`);
    }
    if (this.acking) {
      c.acks += 1;
      this.send(c, { t: null, s: null, op: 11, d: null });
    }
  },

  checkToken(c, token) {
    if (token !== this.token) {
      this.serverClose(c, 4004, CLOSE_REASONS[4004]);
      return false;
    }
    return true;
  },

  onIdentify(c, p) {
    const d = p.d;
    const rec = { d: isObj(d) ? { ...d } : d, at: performance.now(), connId: c.id, ok: false };
    this.identifies.push(rec);
    if (c.live) {
      this.violation('gateway', 'second IDENTIFY on a connection');
      return this.serverClose(c, 4005);
    }
    if (!isObj(d) || typeof d.token !== 'string' || !isObj(d.properties)) {
      this.violation('gateway', `malformed IDENTIFY: ${JSON.stringify(d)?.slice(0, 200)}`);
      return this.serverClose(c, 4002);
    }
    if (!this.checkToken(c, d.token)) return;
    for (const k of ['os', 'browser', 'device']) {
      if (typeof d.properties[k] !== 'string') this.violation('identify', `properties.${k} missing or not a string`);
    }
    if (Object.keys(d.properties).some((k) => k.startsWith('$'))) this.violation('identify', 'deprecated $-prefixed identify properties');
    if (d.large_threshold !== undefined && (!isInt(d.large_threshold) || d.large_threshold < 50 || d.large_threshold > 250)) {
      this.violation('identify', `large_threshold ${d.large_threshold} outside 50-250`);
    }
    if (d.compress !== undefined && d.compress !== false) this.violation('identify', 'payload compression requested');
    if (!isInt(d.intents)) {
      this.violation('identify', 'intents missing');
      return this.serverClose(c, 4013);
    }
    if ((d.intents & ~VALID_INTENTS) !== 0 || d.intents < 0) return this.serverClose(c, 4013);
    if ((d.intents & PRIVILEGED & ~this.allowedPrivilegedIntents) !== 0) return this.serverClose(c, 4014);
    if (d.shard !== undefined && !(Array.isArray(d.shard) && d.shard[0] === 0 && d.shard[1] === 1)) {
      return this.serverClose(c, 4010);
    }
    if (d.presence !== undefined) this.checkPresence(d.presence, 'identify presence');
    if (this.options.enforceIdentifyConcurrency) {
      const recent = this.identifies.filter((i) => i.ok && i.at > rec.at - 5000);
      if (recent.length >= 1) {
        this.notes.push({ at: rec.at, what: 'identify concurrency exceeded' });
        return this.send(c, { op: 9, d: false });
      }
    }
    rec.ok = true;
    const s = {
      id: crypto.randomBytes(16).toString('hex'),
      seq: 0,
      events: [],
      conn: c,
      valid: true,
      intents: d.intents,
      largeThreshold: d.large_threshold ?? 50,
      identify: rec,
    };
    this.sessions.set(s.id, s);
    if (this.session && this.session !== s) this.session.superseded = true;
    this.session = s;
    c.session = s;
    c.live = true;
    const self = this.model.renderUser(this.ids.botUser);
    this.sessionSend(s, 'READY', {
      v: 9,
      user_settings: {},
      user: { ...self, verified: true, mfa_enabled: true, email: null },
      session_type: 'normal',
      session_id: s.id,
      resume_gateway_url: this.resumeGatewayUrl,
      relationships: [],
      private_channels: [],
      presences: [],
      guilds: [{ unavailable: true, id: this.ids.guild }],
      guild_join_requests: [],
      geo_ordered_rtc_regions: ['frankfurt', 'rotterdam'],
      auth: {},
      application: { id: this.ids.application, flags: 8953856 },
      ...(d.shard ? { shard: d.shard } : {}),
      _trace: ['["gateway-prd-fake",{"micros":0.0}]'],
    });
    this.readyCount += 1;
    this.sessionSend(s, 'GUILD_CREATE', this.model.renderGuildCreate(s.largeThreshold));
    this.emit('ready', s);
  },

  onResume(c, p) {
    const d = p.d;
    const rec = { d: isObj(d) ? { ...d } : d, at: performance.now(), connId: c.id, path: c.path, ok: false, replayed: 0 };
    this.resumes.push(rec);
    if (c.live) {
      this.violation('gateway', 'RESUME on a connection that already has a session');
      return this.serverClose(c, 4005);
    }
    if (!isObj(d) || typeof d.token !== 'string' || typeof d.session_id !== 'string' || !(isInt(d.seq) || d.seq === null)) {
      this.violation('gateway', `malformed RESUME: ${JSON.stringify(d)?.slice(0, 200)}`);
      return this.serverClose(c, 4002);
    }
    if (!this.checkToken(c, d.token)) return;
    const s = this.sessions.get(d.session_id);
    const expired = s && !s.conn && s.disconnectedAt !== undefined && performance.now() - s.disconnectedAt > this.options.sessionTimeoutMs;
    if (!s || !s.valid || expired || s.superseded) {
      rec.result = 'invalid session';
      if (s && expired) this.invalidate(s);
      return this.send(c, { t: null, s: null, op: 9, d: false });
    }
    const seq = d.seq ?? 0;
    if (seq > s.seq) {
      rec.result = 'invalid seq';
      return this.serverClose(c, 4007);
    }
    if (s.events.length && s.events[0].s > seq + 1) {
      // Events the client missed have left the buffer: cannot replay.
      rec.result = 'replay buffer exceeded';
      this.invalidate(s);
      return this.send(c, { t: null, s: null, op: 9, d: false });
    }
    if (s.conn && s.conn !== c) {
      // The old connection is replaced.
      const old = s.conn;
      this.detach(old);
      old.closedByServer = true;
      old.ws.terminate();
    }
    s.conn = c;
    c.session = s;
    c.live = true;
    rec.ok = true;
    for (const e of s.events) {
      if (e.s > seq) {
        c.ws.send(e.text);
        rec.replayed += 1;
        this.dispatchesSent += 1;
      }
    }
    this.sessionSend(s, 'RESUMED', { _trace: ['["gateway-prd-fake",{"micros":0.0}]'] });
    this.resumedCount += 1;
    this.emit('resumed', s);
  },

  checkPresence(d, what) {
    if (!isObj(d)) return this.violation('presence', `${what}: d must be an object`);
    if (!(d.since === null || isInt(d.since))) this.violation('presence', `${what}: since must be null or an integer`);
    if (!Array.isArray(d.activities)) this.violation('presence', `${what}: activities must be an array`);
    else {
      for (const a of d.activities) {
        if (!isObj(a) || typeof a.name !== 'string' || !isInt(a.type) || a.type < 0 || a.type > 5) this.violation('presence', `${what}: bad activity ${JSON.stringify(a)}`);
        else if (Object.keys(a).some((k) => !['name', 'state', 'type', 'url'].includes(k))) this.violation('presence', `${what}: bots may set only name, state, type, url: ${JSON.stringify(a)}`);
      }
    }
    if (!['online', 'dnd', 'idle', 'invisible', 'offline'].includes(d.status)) this.violation('presence', `${what}: bad status ${JSON.stringify(d.status)}`);
    if (typeof d.afk !== 'boolean') this.violation('presence', `${what}: afk must be a boolean`);
    return null;
  },

  onPresence(c, p) {
    if (!this.requireSession(c)) return;
    this.checkPresence(p.d, 'presence update');
    this.presenceUpdates.push({ d: p.d, at: performance.now(), connId: c.id });
    this.emit('presence', p.d);
  },

  onRequestMembers(c, p) {
    if (!this.requireSession(c)) return;
    const d = p.d;
    const rec = { d, at: performance.now(), connId: c.id, chunks: 0, limited: false };
    this.memberRequests.push(rec);
    if (!isObj(d) || typeof d.guild_id !== 'string') {
      this.violation('gateway', `op 8 without guild_id: ${JSON.stringify(d)}`);
      return this.serverClose(c, 4002);
    }
    const s = c.session;
    if (!(s.intents & INTENTS.GUILD_MEMBERS)) this.violation('gateway', 'op 8 without the GUILD_MEMBERS intent');
    if (d.guild_id !== this.ids.guild) return; // unknown guilds are ignored
    const hasQuery = typeof d.query === 'string';
    const hasIds = d.user_ids !== undefined;
    if (hasQuery === hasIds) this.violation('gateway', 'op 8 needs exactly one of query and user_ids');
    if (!isInt(d.limit) && hasQuery) this.violation('gateway', 'op 8 with query needs an integer limit');
    const nonce = typeof d.nonce === 'string' ? d.nonce : undefined;
    const all = hasQuery && d.query === '' && d.limit === 0;
    if (all && this.options.memberRequestLimit) {
      const last = this.memberRequestAt.get(d.guild_id);
      const now = performance.now();
      if (last !== undefined && now - last < 30_000) {
        rec.limited = true;
        this.sessionSend(s, 'RATE_LIMITED', { opcode: 8, retry_after: Math.round((30_000 - (now - last))) / 1000, meta: { guild_id: d.guild_id, ...(nonce ? { nonce } : {}) } });
        return;
      }
      this.memberRequestAt.set(d.guild_id, now);
    }
    const m = this.model;
    let ids;
    let notFound = [];
    if (hasIds) {
      const want = (Array.isArray(d.user_ids) ? d.user_ids : [d.user_ids]).slice(0, 100);
      ids = want.filter((id) => m.members.has(id));
      notFound = want.filter((id) => !m.members.has(id));
    } else {
      const q = (d.query || '').toLowerCase();
      ids = [...m.members.keys()].filter((id) => {
        if (!q) return true;
        const u = m.users.get(id);
        const mem = m.members.get(id);
        return [u?.username, u?.global_name, mem?.nick].some((x) => typeof x === 'string' && x.toLowerCase().startsWith(q));
      });
      if (!all) ids = ids.slice(0, Math.min(100, d.limit || 100));
    }
    const count = Math.max(1, Math.ceil(ids.length / 1000));
    for (let i = 0; i < count; i++) {
      const chunk = {
        guild_id: d.guild_id,
        members: ids.slice(i * 1000, (i + 1) * 1000).map((id) => m.renderMember(id)),
        chunk_index: i,
        chunk_count: count,
      };
      if (hasIds) chunk.not_found = i === 0 ? notFound : [];
      if (nonce) chunk.nonce = nonce;
      this.sessionSend(s, 'GUILD_MEMBERS_CHUNK', chunk);
      rec.chunks += 1;
    }
  },
};
