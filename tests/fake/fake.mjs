// The fake Discord: one HTTP(S) + WebSocket server on loopback that models one
// guild and answers the HTTP API (v9 paths) and the gateway (v9, JSON) the way
// Discord does, records everything it receives, validates every request body
// against Discord's OpenAPI description, and lets tests script failures.
//
// Usage: const fake = await createFake(options); ...; await fake.close();
// The contract for tests is in the harness documentation (tests/lib/harness.mjs).
import { EventEmitter } from 'node:events';
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import { performance } from 'node:perf_hooks';
import { WebSocketServer } from 'ws';

import { GuildModel } from './model.mjs';
import { isoTimestamp, isSnowflake, snowflake } from './snowflake.mjs';
import { OpenApiValidator, errorTree, describeErrors } from './validate.mjs';
import { parseMultipart } from './multipart.mjs';
import { RateLimiter, matchesRoute } from './ratelimit.mjs';
import { handleRest, ROUTES } from './rest.mjs';
import { GatewayMixin } from './gateway.mjs';

const MAX_BODY = 26 * 1024 * 1024;
const USER_AGENT_RE = /^DiscordBot \(([^,()]+), ([^()]+)\)/;

export class FakeDiscord extends EventEmitter {
  constructor(options = {}) {
    super();
    this.setMaxListeners(0);
    this.options = {
      token: 'test-token',
      heartbeatInterval: 41250,
      validate: true,
      host: '127.0.0.1',
      port: 0,
      sessionTimeoutMs: 120_000,
      interactionDeadlineMs: 3000,
      replayBufferSize: 50_000,
      memberRequestLimit: true,
      heartbeatTimeout: true,
      requireAllowedMentions: true,
      reconnectGraceMs: 5000,
      control: false,
      ...options,
    };
    this.token = this.options.token;
    this.model = new GuildModel(this.options);
    this.ids = this.model.ids;
    this.validator = this.options.validate === false ? null : OpenApiValidator.get();
    if (this.validator && !this.validator.warmed) {
      this.validator.warmed = true;
      this.validator.warm(ROUTES.map((r) => [r.method, r.template.replace(/:([a-z_]+)/g, '{$1}')]));
    }
    this.limiter = new RateLimiter(this.options.rateLimit || {});

    // Records (append only).
    this.requests = [];
    this.violations = [];
    this.rateLimited = [];
    this.gatewayLog = [];
    this.identifies = [];
    this.resumes = [];
    this.presenceUpdates = [];
    this.memberRequests = [];
    this.clientCloses = [];
    this.serverCloses = [];
    this.connections = [];
    this.dispatched = [];
    this.droppedEvents = [];
    this.notes = [];
    this.attachments = new Map(); // cdn path -> {data, contentType}
    this.cdnRequests = []; // {method, path, query, headers, at, status, bytes}

    // Scripting.
    this.failures = [];
    this.latencyMs = 0;
    this.routeDelays = [];
    this.nextSocketId = 0;
    this.initGateway();
  }

  // ---- lifecycle ----

  async listen() {
    const handler = (req, res) => this.onHttp(req, res);
    const tls = this.options.tls;
    this.server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handler) : http.createServer(handler);
    this.server.keepAliveTimeout = 30_000;
    this.sockets = new Set();
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.server.on('secureConnection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.server.on('tlsClientError', (err) => this.notes.push({ at: performance.now(), what: 'tls client error', error: err.message }));
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024, perMessageDeflate: false });
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.options.port, this.options.host, resolve);
    });
    this.port = this.server.address().port;
    const hostname = (tls && tls.hostname) || this.options.hostname || this.options.host;
    const http_ = tls ? 'https' : 'http';
    const ws_ = tls ? 'wss' : 'ws';
    this.baseUrl = `${http_}://${hostname}:${this.port}`;
    this.apiUrl = `${this.baseUrl}/api/v9`;
    this.gatewayUrl = `${ws_}://${hostname}:${this.port}/gateway`;
    this.resumeGatewayUrl = `${ws_}://${hostname}:${this.port}/resume-gateway`;
    this.cdnUrl = `${this.baseUrl}/cdn`;
    return this;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    this.shutdownGateway();
    for (const s of this.sockets || []) s.destroy();
    await new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
    this.wss?.close();
    this.emit('closed');
  }

  // ---- records and assertions ----

  violation(kind, detail, extra = {}) {
    const v = { kind, detail, at: performance.now(), ...extra };
    this.violations.push(v);
    this.emit('violation', v);
    return v;
  }

  assertNoViolations() {
    if (this.violations.length === 0) return;
    const lines = this.violations.slice(0, 20).map((v) => `- [${v.kind}] ${v.method ? `${v.method} ${v.path}: ` : ''}${v.detail}`);
    const err = new Error(`fake Discord recorded ${this.violations.length} protocol violation(s):\n${lines.join('\n')}`);
    err.violations = this.violations;
    throw err;
  }

  requestsMatching(pred) {
    return this.requests.filter((r) => pred(r));
  }

  // The JSON the fake answered a recorded request with (undefined for 204,
  // dropped or unfinished requests).
  responseOf(req) {
    return req?.response;
  }

  // Resolves with the first completed request (already recorded or future)
  // for which pred(req) holds; the request's status and response are set.
  waitForRequest(pred, timeoutMs = 5000) {
    return this.waitFor('request', () => this.requests.find((r) => r.done && pred(r)), timeoutMs,
      `no request matching ${pred.toString().slice(0, 200)}`);
  }

  // Generic wait: `check()` is evaluated now and after every `event`.
  waitFor(event, check, timeoutMs, what = 'condition') {
    return new Promise((resolve, reject) => {
      const first = check();
      if (first) return resolve(first);
      const onEvent = () => {
        const r = check();
        if (r) {
          cleanup();
          resolve(r);
        }
      };
      const onClosed = () => {
        cleanup();
        reject(new Error(`fake closed while waiting for ${what}`));
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.off(event, onEvent);
        this.off('closed', onClosed);
      };
      this.on(event, onEvent);
      this.on('closed', onClosed);
    });
  }

  // Requests that broke a known rate limit: arrived inside the retry window of
  // an earlier 429 (same bucket, or any request after a global one), or into a
  // bucket whose previous answer said Remaining 0 before it reset.
  // A request on the same connection as that answer was certainly sent after
  // the client had it; on another connection it may have been in flight, so
  // `toleranceMs` after the answer is forgiven.
  // Returns [{method, path, at, reason}] (the record as non-enumerable `request`).
  rateLimitViolations({ toleranceMs = 50 } = {}) {
    const out = [];
    const add = (r, reason) => {
      if (out.some((o) => o.request === r)) return;
      const v = { method: r.method, path: r.path, at: Math.round(r.at * 10) / 10, reason };
      Object.defineProperty(v, 'request', { value: r, enumerable: false });
      out.push(v);
    };
    const knewAt = (answer, r) => {
      if (answer.sentAt === undefined) return Infinity;
      return answer.sentAt + (answer.socketId === r.socketId ? 0 : toleranceMs);
    };
    for (const r of this.requests) {
      if (!r.rate) continue;
      for (const l of this.rateLimited) {
        const answer = l.request;
        if (!answer || answer === r || knewAt(answer, r) > r.at) continue;
        const sameScope = l.global ? !r.rate.interaction : l.key === r.rate.key;
        if (sameScope && r.at < answer.sentAt + l.retryAfter * 1000 - 2) {
          add(r, `inside the ${l.global ? 'global ' : ''}retry window (${l.retryAfter} s) of the 429 answered at ${answer.sentAt.toFixed(1)} ms`);
          break;
        }
      }
    }
    // A bucket 429 after the client already had an answer from that bucket
    // (so knew its limit): it sent more than the limit allowed in a window,
    // e.g. a burst of queued requests released together at the reset.
    for (const r of this.requests) {
      if (r.status !== 429 || !r.rate || r.rate.limitedByGlobal || r.rate.scripted || r.rate.scope === 'shared') continue;
      const known = this.requests.find((p) => p !== r && p.rate?.key === r.rate.key && !p.rate.scripted &&
        p.sentAt !== undefined && knewAt(p, r) <= r.at);
      if (known) add(r, `more requests than the known limit of bucket ${r.rate.bucket} (${this.limiter.limitOf(r.rate.key)} per window) allowed: answered 429`);
    }
    const lastEmpty = new Map(); // bucket key -> last answer with Remaining 0
    for (const r of this.requests) {
      if (!r.rate || r.rate.limitedByGlobal || r.rate.scripted) continue;
      const p = lastEmpty.get(r.rate.key);
      if (p && knewAt(p, r) <= r.at && r.at < p.rate.resetAt - 2) {
        add(r, `sent into bucket ${r.rate.bucket} after the answer at ${p.sentAt.toFixed(1)} ms said X-RateLimit-Remaining: 0`);
      }
      if (r.rate.remaining === 0 && r.status !== 429 && r.sentAt !== undefined) lastEmpty.set(r.rate.key, r);
    }
    return out;
  }

  recordRateLimit(rec, info) {
    const entry = { at: rec.at, method: rec.method, path: rec.path, ...info };
    Object.defineProperty(entry, 'request', { value: rec, enumerable: false });
    // When the 429 actually left (set once the answer is written).
    Object.defineProperty(entry, 'sentAt', { get: () => rec.sentAt, enumerable: true });
    this.rateLimited.push(entry);
  }

  // ---- scripting: HTTP ----

  failNext(matcher, response = {}) {
    this.failures.push({ matcher, response, times: response.times ?? 1 });
  }

  clearFailures() {
    this.failures = [];
  }

  setLatency(ms) {
    this.latencyMs = ms;
  }

  // Every request matching `matcher` ({method, path: string|RegExp}) is
  // answered `ms` later than it would be, and otherwise as usual (a slow
  // channel, not a scripted answer).
  delayRoute(matcher, ms) {
    this.routeDelays.push({ matcher, ms });
  }

  clearRouteDelays() {
    this.routeDelays = [];
  }

  setBucket(matcher, opts) {
    this.limiter.setBucket(matcher, opts);
  }

  clearBuckets() {
    this.limiter.clearBuckets();
  }

  setGlobalLimit(perSecond) {
    this.limiter.setGlobalLimit(perSecond);
  }

  // ---- HTTP ----

  async onHttp(req, res) {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith('/cdn/')) return this.onCdn(req, res, url);
    if (this.options.control && url.pathname.startsWith('/_fake/')) return this.onControl(req, res, url);
    if (url.pathname === '/gateway' || url.pathname === '/gateway/' || url.pathname === '/resume-gateway') {
      res.writeHead(426, { 'Content-Type': 'text/plain' });
      return res.end('Upgrade Required');
    }
    const arrivedAt = performance.now();
    if (req.socket.fakeSocketId === undefined) req.socket.fakeSocketId = ++this.nextSocketId;
    let body;
    try {
      body = await readBody(req, MAX_BODY);
    } catch (e) {
      if (e.code === 'TOO_LARGE') return sendJson(res, 413, { message: 'Request entity too large', code: 40005 });
      return; // aborted by the client
    }
    const m = /^\/api\/v(\d+)(\/.*)$/.exec(url.pathname);
    const query = Object.fromEntries(url.searchParams);
    const rec = {
      method: req.method,
      path: m ? m[2] : url.pathname,
      rawPath: url.pathname,
      version: m ? Number(m[1]) : null,
      query,
      search: url.search,
      headers: req.headers,
      json: undefined,
      multipart: undefined,
      body,
      at: arrivedAt,
      socketId: req.socket.fakeSocketId,
      wallAt: Date.now(),
      status: undefined,
      response: undefined,
      done: false,
    };
    this.requests.push(rec);
    this.emit('request-arrived', rec);
    try {
      const out = await this.processRequest(rec, req, m);
      if (out.drop) {
        req.socket.destroy();
        rec.status = 'dropped';
      } else {
        const headers = { ...(out.headers || {}) };
        rec.status = out.status;
        rec.response = out.json;
        rec.sentAt = performance.now();
        if (out.json === undefined || out.status === 204) {
          res.writeHead(out.status, headers);
          res.end();
        } else {
          sendJson(res, out.status, out.json, headers);
        }
      }
    } catch (e) {
      this.violation('fake-internal', `fake failed on ${rec.method} ${rec.path}: ${e.stack}`);
      rec.status = 500;
      sendJson(res, 500, { message: '500: Internal Server Error', code: 0 });
    }
    rec.done = true;
    this.emit('request', rec);
  }

  async processRequest(rec, req, versionMatch) {
    if (this.latencyMs) await sleep(this.latencyMs);
    const slow = this.routeDelays.find((d) => matchesRoute(d.matcher, rec.method, rec.path));
    if (slow) await sleep(slow.ms);
    const v = (kind, detail) => this.violation(kind, detail, { method: rec.method, path: rec.path });

    if (!versionMatch) {
      v('route', `request outside /api/v9: ${rec.rawPath}`);
      return { status: 404, json: { message: '404: Not Found', code: 0 } };
    }
    if (rec.version !== 9) v('api-version', `API version v${rec.version} used; the bot speaks v9`);

    // Body decoding (recorded before any scripted failure so tests can see it).
    const ctype = (req.headers['content-type'] || '').toLowerCase();
    let bodyError = null;
    if (rec.body.length > 0) {
      if (ctype.startsWith('application/json')) {
        try {
          rec.json = JSON.parse(rec.body.toString('utf8'));
        } catch (e) {
          bodyError = { status: 400, json: { message: 'The request body contains invalid JSON.', code: 50109 }, why: `invalid JSON body: ${e.message}` };
        }
      } else if (ctype.startsWith('multipart/form-data')) {
        try {
          rec.multipart = parseMultipart(rec.body, req.headers['content-type']);
          const payload = rec.multipart.find((p) => p.name === 'payload_json');
          if (payload) rec.json = payload.json;
        } catch (e) {
          bodyError = { status: 400, json: { message: 'Invalid Form Body', code: 50035 }, why: `malformed multipart body: ${e.message}` };
        }
      } else {
        bodyError = { status: 400, json: { message: 'Invalid Form Body', code: 50035, errors: { _errors: [{ code: 'CONTENT_TYPE_INVALID', message: `Expected "Content-Type" header to be one of {'application/json', 'multipart/form-data'}.` }] } }, why: `body with Content-Type ${JSON.stringify(ctype)}` };
      }
    }

    const route = matchRoute(rec.method, rec.path);
    const isInteraction = route?.def.interaction;
    const major = route?.def.major ? route.def.major.map((n) => route.params[n]).join('/') : '';
    const bucketKey = route ? this.limiter.keyFor(rec.method, rec.path, route.def.key, major) : null;

    // Scripted failures.
    const fi = this.failures.findIndex((f) => matchesRoute(f.matcher, rec.method, rec.path));
    let afterEffect = null;
    if (fi >= 0) {
      const f = this.failures[fi];
      if (--f.times <= 0) this.failures.splice(fi, 1);
      const r = f.response;
      if (r.delayMs) await sleep(r.delayMs);
      if (r.dropAfterApply) {
        afterEffect = 'drop';
      } else if (r.drop) {
        return { drop: true };
      } else if (r.status) {
        const json = r.json !== undefined ? r.json : defaultErrorBody(r.status);
        let headers = r.headers || {};
        if (r.status === 429) {
          const retryAfter = json?.retry_after ?? 1;
          const global = !!json?.global;
          this.recordRateLimit(rec, { global, retryAfter, key: bucketKey, scripted: true });
          rec.rate = { key: bucketKey, interaction: !!isInteraction, scripted: true };
          // The headers Discord sends with a 429 unless the script gives its own.
          if (!r.headers) {
            headers = global
              ? { 'X-RateLimit-Global': 'true', 'X-RateLimit-Scope': 'global', 'Retry-After': String(Math.ceil(retryAfter)) }
              : { 'X-RateLimit-Limit': '1', 'X-RateLimit-Remaining': '0', 'X-RateLimit-Reset': ((Date.now() + retryAfter * 1000) / 1000).toFixed(3),
                  'X-RateLimit-Reset-After': retryAfter.toFixed(3), 'X-RateLimit-Bucket': 'scripted', 'X-RateLimit-Scope': 'user', 'Retry-After': String(Math.ceil(retryAfter)) };
          }
        }
        return { status: r.status, json: r.status === 204 ? undefined : json, headers };
      }
    }

    // Authorization.
    if (!isInteraction) {
      const auth = req.headers.authorization;
      if (auth !== `Bot ${this.token}`) {
        rec.unauthorized = true;
        return { status: 401, json: { message: '401: Unauthorized', code: 0 } };
      }
    }
    const ua = req.headers['user-agent'];
    if (!ua || !USER_AGENT_RE.test(ua)) v('user-agent', `User-Agent ${JSON.stringify(ua ?? null)} is not of the form "DiscordBot (url, version)"`);
    const reason = req.headers['x-audit-log-reason'];
    if (reason !== undefined) {
      let decoded = null;
      try {
        decoded = decodeURIComponent(reason);
      } catch {
        v('audit-log-reason', `X-Audit-Log-Reason is not valid percent-encoded UTF-8: ${JSON.stringify(reason)}`);
      }
      if (decoded !== null) {
        rec.auditLogReason = decoded;
        if (/[^\x20-\x7e]/.test(reason)) v('audit-log-reason', 'X-Audit-Log-Reason carries raw non-ASCII bytes; it must be URL-encoded');
        const n = [...decoded].length;
        if (n < 1 || n > 512) v('audit-log-reason', `X-Audit-Log-Reason has ${n} characters (1-512 allowed)`);
      }
    }

    if (!route) {
      const anyMethod = ROUTES.some((r) => r.re.test(rec.path));
      v('route', `the fake does not implement ${rec.method} ${rec.path}`);
      return anyMethod
        ? { status: 405, json: { message: '405: Method Not Allowed', code: 0 } }
        : { status: 404, json: { message: '404: Not Found', code: 0 } };
    }

    // Rate limits: global first (interaction endpoints are exempt), then the bucket.
    const now = performance.now();
    if (!isInteraction) {
      const g = this.limiter.checkGlobal(now);
      if (g) {
        const retryAfter = Math.max(0.001, g.retryAfter);
        rec.rate = { key: null, interaction: false, limitedByGlobal: true };
        this.recordRateLimit(rec, { global: true, retryAfter, key: null });
        return {
          status: 429,
          json: { message: 'You are being rate limited.', retry_after: round3(retryAfter), global: true, code: 0 },
          headers: { 'X-RateLimit-Global': 'true', 'X-RateLimit-Scope': 'global', 'Retry-After': String(Math.ceil(retryAfter)) },
        };
      }
    }
    const rate = this.limiter.take(rec.method, rec.path, route.def.key, major, now);
    rec.rate = { key: rate.key, bucket: rate.bucket, remaining: rate.remaining, resetAt: rate.resetAt, interaction: !!isInteraction, scope: rate.scope };
    if (rate.limited) {
      const retryAfter = Math.max(0.001, rate.retryAfter);
      this.recordRateLimit(rec, { global: false, retryAfter, key: rate.key, bucket: rate.bucket, scope: rate.scope });
      return {
        status: 429,
        json: { message: 'You are being rate limited.', retry_after: round3(retryAfter), global: false, code: rate.code },
        headers: { ...rate.headers, 'X-RateLimit-Scope': rate.scope, 'Retry-After': String(Math.ceil(retryAfter)) },
      };
    }

    if (bodyError) {
      v('body', bodyError.why);
      return { status: bodyError.status, json: bodyError.json, headers: rate.headers };
    }

    // Validation against the OpenAPI document.
    if (this.validator) {
      const bad = this.validateRequest(rec, route, ctype);
      if (bad) return { ...bad, headers: rate.headers };
    }

    if (this.options.requireAllowedMentions) this.checkAllowedMentions(rec, v);

    const out = await handleRest(this, route, rec);
    if (out.status === 400 && out.violation !== false) {
      v('semantic', `${out.json?.message} (${out.json?.code})${out.json?.errors ? ' ' + JSON.stringify(out.json.errors) : ''}`);
    }
    if (afterEffect === 'drop') return { drop: true };
    return { status: out.status, json: out.json, headers: { ...rate.headers, ...(out.headers || {}) } };
  }

  // Discord pings whatever a message's text mentions unless the body's
  // allowed_mentions says otherwise, and bot messages may carry user text.
  // Every body that posts or edits a message must name whom it pings: an
  // allowed_mentions with an empty "parse" (users and roles named by ID).
  checkAllowedMentions(rec, v) {
    const postsMessage = (rec.method === 'POST' || rec.method === 'PATCH') &&
      (/^\/channels\/[^/]+\/messages(\/[^/]+)?$/.test(rec.path) ||
       /^\/webhooks\/[^/]+\/[^/]+(\/messages\/[^/]+)?$/.test(rec.path)) &&
      !/\/messages\/bulk-delete$/.test(rec.path);
    const callback = rec.method === 'POST' && /^\/interactions\/[^/]+\/[^/]+\/callback$/.test(rec.path);
    let body;
    if (postsMessage) body = rec.json;
    // A deferred answer (type 5) carries no text; its later edit is checked.
    else if (callback && [4, 7].includes(rec.json?.type)) body = rec.json.data;
    else return;
    const am = body?.allowed_mentions;
    if (!am) {
      v('mentions', 'message without allowed_mentions: Discord would ping whatever its text mentions');
    } else if (!Array.isArray(am.parse) || am.parse.length > 0) {
      v('mentions', `allowed_mentions.parse is ${JSON.stringify(am.parse ?? null)}, not []: the bot must name whom it pings`);
    }
  }

  validateRequest(rec, route, ctype) {
    const found = this.validator.match(rec.path);
    const v = (detail) => this.violation('openapi', detail, { method: rec.method, path: rec.path });
    if (!found) {
      v(`path ${rec.path} is not in the OpenAPI document`);
      return null;
    }
    const perr = this.validator.validateParams(found.template, rec.method, found.params, rec.query);
    if (perr.length) {
      const errors = {};
      for (const e of perr) errors[e.name] = { _errors: [{ code: e.code, message: e.message }] };
      v(`parameters: ${perr.map((e) => `${e.name}: ${e.message}`).join('; ')}`);
      return { status: 400, json: { message: 'Invalid Form Body', code: 50035, errors } };
    }
    const hasBody = rec.body.length > 0;
    if (!this.validator.hasBody(found.template, rec.method)) {
      if (hasBody) v(`${rec.method} ${found.template} takes no body, got ${rec.body.length} bytes`);
      return null;
    }
    if (!hasBody) {
      // A missing body is an empty JSON object for Discord's form parser.
      rec.json = rec.json ?? undefined;
    }
    let mediaType = 'application/json';
    let body = rec.json ?? {};
    if (ctype.startsWith('multipart/form-data')) {
      mediaType = 'multipart/form-data';
      body = { ...(rec.json || {}) };
      for (const p of rec.multipart || []) {
        if (p.name === 'payload_json') continue;
        if (p.filename !== null) body[p.name] = p.data.toString('latin1');
        else body[p.name] = p.data.toString('utf8');
      }
      const unknown = (rec.multipart || []).filter((p) => p.name !== 'payload_json' && !/^files\[\d+\]$/.test(p.name) && p.filename !== null);
      if (unknown.length) v(`file parts must be named files[n], got ${unknown.map((p) => p.name).join(', ')}`);
    }
    const res = this.validator.validateBody(found.template, rec.method, mediaType, body);
    if (res.ok) return null;
    v(`body: ${res.reason}`);
    return { status: 400, json: { message: 'Invalid Form Body', code: 50035, errors: errorTree(res.errors) } };
  }

  onCdn(req, res, url) {
    const rec = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, at: performance.now() };
    this.cdnRequests.push(rec);
    if (req.headers.authorization) this.violation('cdn', 'a CDN request carried an Authorization header', { method: req.method, path: url.pathname });
    const a = this.attachments.get(url.pathname);
    if (a?.status) {
      rec.status = a.status;
      res.writeHead(a.status, { 'Content-Type': 'text/plain' });
      return res.end('no');
    }
    if (a) {
      rec.status = 200;
      rec.bytes = a.data.length;
      res.writeHead(200, { 'Content-Type': a.contentType || 'application/octet-stream', 'Content-Length': a.data.length });
      return res.end(a.data);
    }
    rec.status = 200;
    // Avatars and other images: a 1x1 PNG.
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
      '1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082', 'hex');
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': png.length });
    res.end(png);
  }

  // Control channel of the standalone server (JSON over HTTP, /_fake/...).
  async onControl(req, res, url) {
    let body = {};
    try {
      const raw = await readBody(req, MAX_BODY);
      if (raw.length) body = JSON.parse(raw.toString('utf8'));
    } catch (e) {
      return sendJson(res, 400, { error: e.message });
    }
    const p = url.pathname.slice('/_fake/'.length);
    try {
      switch (`${req.method} ${p}`) {
        case 'GET state':
          return sendJson(res, 200, {
            ids: this.ids, apiUrl: this.apiUrl, gatewayUrl: this.gatewayUrl, token: this.token,
            members: this.model.memberCount(), requests: this.requests.length, violations: this.violations,
            sessions: [...this.sessions.values()].map((s) => ({ id: s.id, seq: s.seq, connected: !!s.conn, valid: s.valid })),
          });
        case 'POST dispatch':
          return sendJson(res, 200, { s: this.dispatch(body.t, body.d) });
        case 'POST dispatch-many': {
          let n = 0;
          for (const e of body.events || []) n += this.dispatch(e.t, e.d) ? 1 : 0;
          return sendJson(res, 200, { sent: n });
        }
        case 'POST message':
          return sendJson(res, 200, this.sendMessage(body));
        case 'POST messages': {
          // {count, ...opts}: many MESSAGE_CREATE events at once (benchmarks).
          const count = body.count || 1;
          for (let i = 0; i < count; i++) this.sendMessage({ ...body, content: body.content ?? `mesaj ${i}` });
          return sendJson(res, 200, { sent: count });
        }
        case 'POST flood':
          // {count, content, authorId, channelId}: MESSAGE_CREATE events from one template, fast.
          return sendJson(res, 200, await this.floodMessages(body.count || 1, body));
        case 'POST close-session':
          this.closeSession(body.code ?? 4000, body.reason ?? '');
          return sendJson(res, 200, {});
        case 'POST drop':
          this.dropConnection();
          return sendJson(res, 200, {});
        case 'POST reconnect':
          this.sendReconnect();
          return sendJson(res, 200, {});
        case 'POST invalid-session':
          this.sendInvalidSession(!!body.resumable);
          return sendJson(res, 200, {});
        case 'GET violations':
          return sendJson(res, 200, this.violations);
        default:
          return sendJson(res, 404, { error: `unknown control ${req.method} ${p}` });
      }
    } catch (e) {
      return sendJson(res, 500, { error: e.stack });
    }
  }

  // ---- payload helpers ----

  userObject(id) {
    return this.model.renderUser(id);
  }

  // Makes sure a user exists (creating one for unknown ids) and returns it.
  ensureUser(id, opts = {}) {
    let u = this.model.users.get(id);
    if (!u) {
      u = this.model.addUser({
        id, username: opts.username || `kullanici${this.model.users.size}`,
        global_name: opts.globalName ?? opts.global_name ?? null, avatar: opts.avatar ?? null,
        bot: opts.bot, discriminator: opts.discriminator,
      });
    }
    return { ...u };
  }

  // A file a member uploaded: served at its CDN URL (or answered with
  // `status` instead); returns the attachment object Discord puts into the
  // message (for messagePayload({attachments: [...]})).
  addAttachment({ channelId, filename = 'dosya.bin', data = Buffer.alloc(0), contentType, width, height, status } = {}) {
    const aid = snowflake();
    const path = `/cdn/attachments/${channelId || this.ids.general}/${aid}/${encodeURIComponent(filename)}`;
    this.attachments.set(path, { data, contentType, status });
    const ex = Math.floor(Date.now() / 1000 + 86400).toString(16);
    const qs = `?ex=${ex}&is=${Math.floor(Date.now() / 1000).toString(16)}&hm=${crypto.createHash('sha256').update(path).digest('hex')}&`;
    const a = { id: aid, filename, size: data.length, url: `${this.baseUrl}${path}${qs}`, proxy_url: `${this.baseUrl}${path}${qs}`, content_scan_version: 0 };
    if (contentType) a.content_type = contentType;
    if (width) Object.assign(a, { width, height, placeholder: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAA', placeholder_version: 1 });
    return a;
  }

  // MESSAGE_CREATE d for a message written by a user (default fake.ids.member)
  // in a channel (default fake.ids.general).
  messagePayload(opts = {}) {
    const authorId = opts.authorId || this.ids.member;
    const channelId = opts.channelId || this.ids.general;
    const author = opts.author || this.ensureUser(authorId, opts);
    const content = opts.content ?? '';
    const ms = opts.at ?? Date.now();
    const id = opts.id || snowflake(ms);
    const mentionIds = opts.mentions || [...content.matchAll(/<@!?(\d+)>/g)].map((m) => m[1]);
    const mentions = mentionIds.map((m) => {
      const u = typeof m === 'object' ? m : (this.model.renderUser(m) || { id: m, username: `kullanici${m.slice(-4)}`, discriminator: '0', global_name: null, avatar: null });
      const member = this.model.renderMember(u.id, false);
      return member ? { ...u, member } : { ...u };
    });
    const d = {
      type: opts.type ?? 0,
      tts: false,
      timestamp: isoTimestamp(ms),
      pinned: false,
      nonce: opts.nonce,
      mentions,
      mention_roles: opts.mentionRoles || [...content.matchAll(/<@&(\d+)>/g)].map((m) => m[1]),
      mention_everyone: opts.mentionEveryone ?? /@(everyone|here)/.test(content),
      member: undefined,
      id,
      flags: 0,
      embeds: opts.embeds || [],
      edited_timestamp: null,
      content,
      components: opts.components || [],
      channel_type: this.model.channels.get(channelId)?.type ?? 0,
      channel_id: channelId,
      author,
      attachments: opts.attachments || [],
      guild_id: opts.guildId === null ? undefined : (opts.guildId || this.ids.guild),
    };
    if (d.nonce === undefined) delete d.nonce;
    if (d.guild_id === undefined) delete d.guild_id;
    if (opts.webhookId) d.webhook_id = opts.webhookId;
    // Only members can write in a guild channel: an unknown author becomes a
    // member (no event, as if they had joined before the bot connected).
    if (d.guild_id && !opts.webhookId && opts.member === undefined && !this.model.members.has(authorId)) {
      this.model.addMember(authorId, { roles: [], joined_at: isoTimestamp(ms - 86400_000) });
    }
    const member = opts.member !== undefined ? opts.member : this.model.renderMember(authorId, false);
    if (member && d.guild_id && !opts.webhookId) d.member = member;
    else delete d.member;
    return d;
  }

  sendMessage(opts = {}) {
    const d = this.messagePayload(opts);
    this.dispatch('MESSAGE_CREATE', d);
    return d;
  }

  // GUILD_MEMBER_ADD d (member with user, guild_id). userId may be omitted:
  // a new user is made, created `accountAgeMs` ago (default: a year).
  memberPayload(userId, opts = {}) {
    const created = Date.now() - (opts.accountAgeMs ?? 365 * 86400_000);
    const id = userId || snowflake(opts.createdAt ?? created);
    const user = this.model.users.get(id) ? { ...this.model.users.get(id) } : {
      id, username: opts.username || `yeni.uye${id.slice(-5)}`, avatar: opts.avatar ?? null,
      discriminator: opts.discriminator || '0', public_flags: 0, flags: 0, banner: null, accent_color: null,
      global_name: opts.globalName ?? null, avatar_decoration_data: null, collectibles: null, banner_color: null,
      clan: null, primary_guild: null,
      ...(opts.bot ? { bot: true } : {}),
    };
    return {
      user,
      roles: opts.roles || [],
      premium_since: null,
      pending: false,
      nick: opts.nick ?? null,
      mute: false,
      joined_at: opts.joinedAt || isoTimestamp(),
      flags: 0,
      deaf: false,
      communication_disabled_until: opts.communicationDisabledUntil ?? null,
      banner: null,
      avatar: null,
      unusual_dm_activity_until: null,
      guild_id: this.ids.guild,
    };
  }

  // VOICE_STATE_UPDATE d for a user joining/moving (channelId) or leaving (null).
  voiceStatePayload(userId, channelId, opts = {}) {
    return {
      member: this.model.renderMember(userId) || undefined,
      user_id: userId,
      suppress: false,
      session_id: opts.sessionId || `vs${userId.slice(-6)}`,
      self_video: opts.selfVideo ?? false,
      self_mute: opts.selfMute ?? false,
      self_deaf: opts.selfDeaf ?? false,
      request_to_speak_timestamp: null,
      mute: opts.mute ?? false,
      guild_id: this.ids.guild,
      deaf: opts.deaf ?? false,
      channel_id: channelId,
    };
  }

  // INTERACTION_CREATE d for a button click (type 3) by userId on a message.
  interactionPayload(opts = {}) {
    const userId = opts.userId || this.ids.member;
    const channelId = opts.channelId || this.ids.general;
    const user = this.ensureUser(userId, opts);
    const member = this.model.renderMember(userId, true) || { user, roles: [], joined_at: isoTimestamp(), nick: null, avatar: null, flags: 0, pending: false, deaf: false, mute: false, premium_since: null, communication_disabled_until: null };
    member.user = user;
    member.permissions = this.model.isAdministrator(userId) ? ((1n << 53n) - 1n).toString() : '2248473465835073';
    const messageId = opts.messageId || snowflake();
    const stored = this.model.findMessage(channelId, messageId);
    const message = stored ? structuredClone(stored) : {
      type: 0, tts: false, timestamp: isoTimestamp(), pinned: false, mentions: [], mention_roles: [], mention_everyone: false,
      id: messageId, flags: 0, embeds: [], edited_timestamp: null, content: '', components: [], channel_id: channelId,
      author: this.model.renderUser(this.ids.botUser), attachments: [],
    };
    const ch = this.model.renderChannel(channelId) || { id: channelId, type: 0 };
    return {
      app_permissions: '2251799813685247',
      application_id: this.ids.application,
      attachment_size_limit: 10485760,
      authorizing_integration_owners: { 0: this.ids.guild },
      channel: ch,
      channel_id: channelId,
      context: 0,
      data: { component_type: opts.componentType ?? 2, custom_id: opts.customId ?? 'button', ...(opts.data || {}) },
      entitlement_sku_ids: [],
      entitlements: [],
      guild: { features: [], id: this.ids.guild, locale: 'tr' },
      guild_id: this.ids.guild,
      guild_locale: 'tr',
      id: opts.id || snowflake(),
      locale: opts.locale || 'tr',
      member,
      message,
      token: opts.token || crypto.randomBytes(48).toString('base64url'),
      type: opts.type ?? 3,
      version: 1,
    };
  }

  // Sends the click and returns its d (id + token).
  sendInteraction(opts = {}) {
    const d = this.interactionPayload(opts);
    this.dispatch('INTERACTION_CREATE', d);
    return d;
  }

  // INTERACTION_CREATE d for a slash command (type 2) `name` run by userId,
  // with `options` {name: value} typed by the registered command's options
  // (fake.model.commands; `types` {name: type} for options it does not
  // list). The data carries `resolved` users, members, roles and channels
  // as Discord sends them.
  commandPayload(name, options = {}, opts = {}) {
    const base = this.interactionPayload({ ...opts, type: 2 });
    delete base.message;
    const registered = this.model.commands.find((c) => c.name === name);
    const resolved = {};
    const list = Object.entries(options).map(([optName, value]) => {
      const type = opts.types?.[optName] ?? registered?.options?.find((o) => o.name === optName)?.type ?? 3;
      const id = String(value);
      if (type === 6) {
        (resolved.users ||= {})[id] = this.model.renderUser(id);
        const member = this.model.renderMember(id, false);
        if (member) {
          delete member.user;
          (resolved.members ||= {})[id] = member;
        }
      } else if (type === 8 && this.model.roles.has(id)) {
        (resolved.roles ||= {})[id] = structuredClone(this.model.roles.get(id));
      } else if (type === 7) {
        const ch = this.model.renderChannel(id);
        if (ch) (resolved.channels ||= {})[id] = { id, name: ch.name, type: ch.type, permissions: '2251799813685247' };
      }
      return { name: optName, type, value: type === 4 ? Number(value) : type === 5 ? Boolean(value) : id };
    });
    base.data = {
      id: registered?.id ?? snowflake(),
      name,
      type: 1,
      guild_id: this.ids.guild,
      ...(list.length ? { options: list } : {}),
      ...(Object.keys(resolved).length ? { resolved } : {}),
    };
    return base;
  }

  // Runs a slash command: sends the interaction and returns its d.
  sendCommand(name, options = {}, opts = {}) {
    const d = this.commandPayload(name, options, opts);
    this.dispatch('INTERACTION_CREATE', d);
    return d;
  }

  // The fake's record of an interaction: `answers` lists what the bot did
  // with it, in order: {kind: 'defer' | 'callback' | 'edit' | 'followup' |
  // 'delete', ephemeral, content, embeds, files, at}.
  interactionOf(id) {
    return this.model.interactions.get(id);
  }

  // A member edits a stored message: MESSAGE_UPDATE with the whole message
  // (as Discord sends it for a content edit). Returns the payload.
  editMessage({ channelId = this.ids.general, id, content }) {
    const msg = this.model.findMessage(channelId, id);
    if (!msg) throw new Error(`editMessage: no message ${id} in ${channelId}`);
    const d = { ...structuredClone(msg), content, edited_timestamp: isoTimestamp(), guild_id: this.ids.guild };
    const member = this.model.renderMember(msg.author?.id, false);
    if (member) d.member = member;
    this.dispatch('MESSAGE_UPDATE', d);
    return d;
  }

  // A member or moderator deletes a message in Discord's client (not through
  // the bot's API calls): MESSAGE_DELETE. The message need not be stored.
  userDeletesMessage({ channelId = this.ids.general, id }) {
    const d = { id, channel_id: channelId, guild_id: this.ids.guild };
    this.dispatch('MESSAGE_DELETE', d);
    return d;
  }

  // Several messages of one channel deleted at once: MESSAGE_DELETE_BULK.
  bulkDeleteMessages({ channelId = this.ids.general, ids }) {
    const d = { ids: [...ids], channel_id: channelId, guild_id: this.ids.guild };
    this.dispatch('MESSAGE_DELETE_BULK', d);
    return d;
  }

  // A channel's settings changed in Discord's client: CHANNEL_UPDATE with the
  // whole channel after `changes`. Returns the payload.
  updateChannel(channelId, changes) {
    const ch = this.model.renderChannel(channelId);
    if (!ch) throw new Error(`updateChannel: no channel ${channelId}`);
    const d = { ...ch, ...structuredClone(changes), guild_id: this.ids.guild };
    this.dispatch('CHANNEL_UPDATE', d);
    return d;
  }

  // ---- model updates from dispatched events ----

  applyToModel(t, d) {
    const m = this.model;
    switch (t) {
      case 'GUILD_MEMBER_ADD':
        m.mergeUser(d.user);
        m.addMember(d.user.id, d);
        break;
      case 'GUILD_MEMBER_UPDATE': {
        m.mergeUser(d.user);
        const old = m.members.get(d.user.id);
        if (!old) m.addMember(d.user.id, d);
        else for (const k of ['roles', 'nick', 'avatar', 'joined_at', 'premium_since', 'deaf', 'mute', 'pending', 'communication_disabled_until', 'flags']) if (d[k] !== undefined) old[k] = Array.isArray(d[k]) ? [...d[k]] : d[k];
        break;
      }
      case 'GUILD_MEMBER_REMOVE':
        m.members.delete(d.user.id);
        m.voiceStates.delete(d.user.id);
        break;
      case 'GUILD_ROLE_CREATE':
      case 'GUILD_ROLE_UPDATE':
        m.roles.set(d.role.id, structuredClone(d.role));
        break;
      case 'GUILD_ROLE_DELETE':
        m.roles.delete(d.role_id);
        for (const mem of m.members.values()) mem.roles = mem.roles.filter((r) => r !== d.role_id);
        break;
      case 'CHANNEL_CREATE':
      case 'CHANNEL_UPDATE': {
        const ch = structuredClone(d);
        ch.guild_id = m.guild.id;
        m.channels.set(ch.id, ch);
        if (!m.messages.has(ch.id)) m.messages.set(ch.id, []);
        break;
      }
      case 'CHANNEL_DELETE':
        m.channels.delete(d.id);
        m.messages.delete(d.id);
        break;
      case 'VOICE_STATE_UPDATE':
        m.setVoiceState(d);
        break;
      case 'MESSAGE_CREATE': {
        if (d.author) m.mergeUser(d.author);
        const stored = structuredClone(d);
        delete stored.guild_id;
        delete stored.member;
        delete stored.channel_type;
        stored.mentions = (stored.mentions || []).map(({ member, ...u }) => u);
        m.storeMessage(stored);
        break;
      }
      case 'MESSAGE_DELETE':
        m.deleteMessage(d.channel_id, d.id);
        break;
      case 'MESSAGE_DELETE_BULK':
        for (const id of d.ids) m.deleteMessage(d.channel_id, id);
        break;
      case 'MESSAGE_UPDATE': {
        const msg = m.findMessage(d.channel_id, d.id);
        if (msg) for (const k of ['content', 'edited_timestamp', 'embeds', 'attachments']) if (d[k] !== undefined) msg[k] = structuredClone(d[k]);
        break;
      }
      case 'INTERACTION_CREATE':
        m.interactions.set(d.id, { id: d.id, type: d.type, token: d.token, channelId: d.channel_id, messageId: d.message?.id, createdAt: performance.now(), responses: [], answers: [], answered: false });
        break;
      case 'GUILD_UPDATE':
        Object.assign(m.guild, d);
        break;
      case 'USER_UPDATE':
        m.mergeUser(d);
        break;
      default:
        break;
    }
  }
}

Object.assign(FakeDiscord.prototype, GatewayMixin);

// ---- route table ----

function matchRoute(method, path) {
  for (const def of ROUTES) {
    if (def.method !== method) continue;
    const m = def.re.exec(path);
    if (!m) continue;
    const params = {};
    def.names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
    return { def, params };
  }
  return null;
}

// ---- small helpers ----

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function round3(x) {
  return Math.round(x * 1000) / 1000;
}

function defaultErrorBody(status) {
  const text = {
    400: '400: Bad Request', 401: '401: Unauthorized', 403: 'Missing Permissions', 404: '404: Not Found',
    405: '405: Method Not Allowed', 429: 'You are being rate limited.', 500: '500: Internal Server Error',
    502: '502: Bad Gateway', 503: '503: Service Unavailable', 504: '504: Gateway Timeout',
  }[status] || `${status}`;
  if (status === 429) return { message: text, retry_after: 1, global: false, code: 0 };
  if (status === 403) return { message: text, code: 50013 };
  return { message: text, code: 0 };
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        const e = new Error('too large');
        e.code = 'TOO_LARGE';
        reject(e);
        req.resume();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
    req.on('aborted', () => reject(new Error('aborted')));
  });
}

function sendJson(res, status, json, headers = {}) {
  const body = Buffer.from(JSON.stringify(json));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

export async function createFake(options = {}) {
  const f = new FakeDiscord(options);
  await f.listen();
  return f;
}

export { describeErrors, isSnowflake };
