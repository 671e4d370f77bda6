// HTTP rate limits of the fake: a per-route bucket on every route (generous
// and never enforced unless a test asks), per-route buckets a test enforces,
// and an optional global limit. Buckets count per major parameter
// (channel_id, guild_id, webhook_id / interaction id), as Discord does.
import crypto from 'node:crypto';

function bucketHash(text) {
  return crypto.createHash('sha1').update(text).digest('hex').slice(0, 32);
}

export function matchesRoute(matcher, method, path) {
  if (!matcher) return true;
  if (matcher.method && matcher.method.toUpperCase() !== method) return false;
  if (matcher.path === undefined) return true;
  if (matcher.path instanceof RegExp) return matcher.path.test(path);
  if (typeof matcher.path === 'function') return matcher.path(path);
  return matcher.path === path;
}

export class RateLimiter {
  constructor({ defaultLimit = 10000, defaultResetAfterSec = 1 } = {}) {
    this.defaultLimit = defaultLimit;
    this.defaultResetAfterSec = defaultResetAfterSec;
    this.rules = [];        // enforced buckets: {matcher, limit, resetAfterSec, scope, code, hash}
    this.counters = new Map(); // key -> {remaining, resetAt, limit, windowMs}
    this.global = null;     // {perSecond, windowStart, count}
  }

  setBucket(matcher, { limit, resetAfterSec = 1, scope = 'user', code = 0, bucket } = {}) {
    const hash = bucket || bucketHash(`rule:${this.rules.length}:${String(matcher.method)}:${String(matcher.path)}`);
    this.rules.unshift({ matcher, limit, resetAfterSec, scope, code, hash });
  }

  clearBuckets() {
    this.rules = [];
    this.counters.clear();
  }

  setGlobalLimit(perSecond) {
    this.global = perSecond ? { perSecond, windowStart: 0, count: 0 } : null;
  }

  // Checks the global limit (not for interaction endpoints). Returns null or
  // {retryAfter} (seconds) when over it.
  checkGlobal(now) {
    const g = this.global;
    if (!g) return null;
    if (now - g.windowStart >= 1000) {
      g.windowStart = now;
      g.count = 0;
    }
    g.count += 1;
    if (g.count > g.perSecond) return { retryAfter: (g.windowStart + 1000 - now) / 1000 };
    return null;
  }

  limitOf(key) {
    return this.counters.get(key)?.limit;
  }

  // The counter key a request falls into (without counting it).
  keyFor(method, path, routeKey, major) {
    const rule = this.rules.find((r) => matchesRoute(r.matcher, method, path));
    const hash = rule ? rule.hash : bucketHash(`${method} ${routeKey}`);
    return `${hash}:${major}`;
  }

  // Counts a request in its bucket. Returns {headers, limited, retryAfter,
  // scope, code, bucket, key, remaining, resetAt}.
  take(method, path, routeKey, major, now) {
    const rule = this.rules.find((r) => matchesRoute(r.matcher, method, path));
    const limit = rule ? rule.limit : this.defaultLimit;
    const windowMs = (rule ? rule.resetAfterSec : this.defaultResetAfterSec) * 1000;
    const hash = rule ? rule.hash : bucketHash(`${method} ${routeKey}`);
    const key = `${hash}:${major}`;
    let c = this.counters.get(key);
    if (!c || now >= c.resetAt || c.limit !== limit) {
      c = { remaining: limit, resetAt: now + windowMs, limit };
      this.counters.set(key, c);
    }
    let limited = false;
    if (c.remaining > 0) {
      c.remaining -= 1;
    } else if (rule) {
      limited = true;
    }
    const resetAfter = Math.max(0, (c.resetAt - now) / 1000);
    const headers = {
      'X-RateLimit-Limit': String(limit),
      'X-RateLimit-Remaining': String(c.remaining),
      'X-RateLimit-Reset': ((Date.now() + (c.resetAt - now)) / 1000).toFixed(3),
      'X-RateLimit-Reset-After': resetAfter.toFixed(3),
      'X-RateLimit-Bucket': hash,
    };
    return {
      headers, limited, retryAfter: resetAfter, scope: rule?.scope || 'user', code: rule?.code || 0,
      bucket: hash, key, remaining: c.remaining, resetAt: c.resetAt, enforced: !!rule,
    };
  }
}
