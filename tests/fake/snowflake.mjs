// Snowflakes and timestamps in Discord's formats.
//
// A snowflake is (ms since 2015-01-01 << 22) | worker << 17 | process << 12 | increment.
// Ids made here are unique within the process and grow with time, like Discord's.

export const DISCORD_EPOCH = 1420070400000n;

let lastMs = 0n;
let increment = 0n;

// A fresh, unique snowflake for "now" (or for `ms`, a Unix time in ms).
export function snowflake(ms = Date.now()) {
  let t = BigInt(Math.floor(ms));
  if (t <= lastMs) {
    // Same (or earlier) millisecond: count up; spill into the next ms when full.
    t = lastMs;
    increment += 1n;
    if (increment > 4095n) {
      t += 1n;
      increment = 0n;
    }
  } else {
    increment = 0n;
  }
  lastMs = t;
  return (((t - DISCORD_EPOCH) << 22n) | (1n << 17n) | (1n << 12n) | increment).toString();
}

// A deterministic snowflake for a fixed time and index (fixtures).
export function fixedSnowflake(ms, index = 0) {
  return (((BigInt(ms) - DISCORD_EPOCH) << 22n) | BigInt(index)).toString();
}

// Unix ms at which the snowflake `id` was made.
export function snowflakeTime(id) {
  return Number((BigInt(id) >> 22n) + DISCORD_EPOCH);
}

export function isSnowflake(s) {
  return typeof s === 'string' && /^(0|[1-9][0-9]{0,19})$/.test(s) && BigInt(s) < 2n ** 64n;
}

// ISO 8601 the way Discord writes it: "2026-01-05T10:21:33.512000+00:00".
export function isoTimestamp(ms = Date.now()) {
  const d = new Date(ms);
  const base = d.toISOString(); // 2026-01-05T10:21:33.512Z
  return base.slice(0, 23) + '000+00:00';
}
