// Presence rotation: the first text at once, then the next every 30 seconds,
// whether or not a send worked.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitFor, sleep } from './bot_support.mjs';

const TEXTS = ['muhafiz.example - Sistemler Aktif', 'zorva seviyom', 'ceomu seviyom'];

function presences(fake) {
  return fake.gatewayLog.filter((p) => p.op === 3);
}

describe('presence rotation', { concurrency: true, timeout: 150_000 }, () => {
  test('the presence rotates through its three texts every 30 seconds', async (t) => {
    const { fake } = await setup(t, { config: { siteAddress: 'muhafiz.example' } });
    const seen = await waitFor(() => presences(fake).length >= 3 && presences(fake),
      { timeoutMs: 70_000, intervalMs: 250, what: 'three presences' });
    assert.deepEqual(seen.slice(0, 3).map((p) => p.d.activities[0].name), TEXTS);
    for (const p of seen) {
      assert.deepEqual(p.d, { since: null, activities: [{ name: p.d.activities[0].name, type: 0 }], status: 'online', afk: false });
    }
    const gaps = [seen[1].at - seen[0].at, seen[2].at - seen[1].at];
    for (const gap of gaps) assert.ok(gap > 29_000 && gap < 31_500, `gap ${gap} ms`);
  });

  test('a send that fails does not hold the rotation back', async (t) => {
    const { fake } = await setup(t, { config: { siteAddress: 'muhafiz.example' } });
    const [first] = await waitFor(() => presences(fake).length && presences(fake), { what: 'first presence' });
    // Around the first tick the gateway is down: the client's reconnect
    // attempts are refused from 4 s before the tick until 1 s after it
    // (however short its back-offs), so the second text cannot be sent.
    await sleep(Math.max(0, first.at + 26_000 - performance.now()));
    fake.refuseConnections(1_000);
    fake.dropConnection();
    await sleep(Math.max(0, first.at + 31_000 - performance.now()));
    fake.refuseConnections(0);
    const next = await waitFor(() => presences(fake).find((p) => p.d.activities[0].name === TEXTS[2]),
      { timeoutMs: 45_000, intervalMs: 250, what: 'the third text' });
    // The failed tick's text never went out; the following tick is on time.
    assert.equal(presences(fake).filter((p) => p.d.activities[0].name === TEXTS[1]).length, 0);
    const gap = next.at - first.at;
    assert.ok(gap > 59_000 && gap < 61_500, `third text ${gap} ms after the first`);
  });
});
