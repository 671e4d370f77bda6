// Draws a member-count chart with the real renderer (tests/tools/
// growth_chart_driver) and shows it in headless Chromium the way Discord's
// client shows an embed image: checks that the browser decodes it at its
// size and that the line is where the data says.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bin = process.env.MUHAFIZ_BIN || path.join(repo, 'build', 'muhafiz');
const driver = path.join(path.dirname(bin), 'growth_chart_driver');
const CHROMIUM = '/usr/bin/chromium';
const LINE = [0x58, 0x65, 0xf2];

// 60 days from 2026-10-16 to 2026-12-14 with a gap of five days and
// growth with dips.
const day = (i) => new Date(Date.UTC(2026, 9, 16 + i)).toISOString().slice(0, 10);
const points = [];
for (let i = 0; i < 60; i++) if (i < 20 || i >= 25) points.push([day(i), 1000 + 9 * i - (i % 5) * 4]);
const input = { first: day(0), last: day(59), title: 'Sunucu büyümesi — son 60 gün', points };

let dir, context, page, where;

before(async () => {
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/install-deps installs Debian's chromium`);
  assert.ok(existsSync(driver), `${driver} is missing: build the tests/tools targets`);
  const out = spawnSync(driver, [], { input: JSON.stringify(input), maxBuffer: 1 << 24 });
  assert.equal(out.status, 0, `growth_chart_driver failed: ${out.stderr}`);
  where = JSON.parse(out.stderr.toString()).points;
  dir = mkdtempSync(path.join(tmpdir(), 'muhafiz-chart-'));
  writeFileSync(path.join(dir, 'sunucu-buyume.png'), out.stdout);
  writeFileSync(path.join(dir, 'index.html'),
    '<!doctype html><meta charset="utf-8"><body style="margin:0;background:#313338">' +
    '<img id="chart" src="sunucu-buyume.png" style="width:400px"></body>');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-file-access-from-files'],
    viewport: { width: 900, height: 600 },
    offline: true,
  });
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(pathToFileURL(path.join(dir, 'index.html')).href);
  await page.locator('#chart').evaluate((img) => img.decode());
  if (process.env.MUHAFIZ_CHART_SCREENSHOT) await page.screenshot({ path: process.env.MUHAFIZ_CHART_SCREENSHOT });
});

after(async () => {
  await context?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the browser decodes the chart at 800×400 and shows it at preview size', async () => {
  const size = await page.locator('#chart').evaluate((img) => [img.naturalWidth, img.naturalHeight, img.width, img.height]);
  assert.deepEqual(size, [800, 400, 400, 200]);
});

test('the line passes through every point, and the gap stays empty', async () => {
  // The decoded pixels, read back through a canvas once.
  const { width, height, data } = await page.locator('#chart').evaluate((img) => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return { width: c.width, height: c.height, data: [...g.getImageData(0, 0, c.width, c.height).data] };
  });
  const pixel = (x, y) => data.slice(4 * (y * width + x), 4 * (y * width + x) + 3);
  const near = (x, y) => {
    const out = [];
    for (let dy = -2; dy <= 2; dy++) for (let dx = -2; dx <= 2; dx++) out.push(pixel(Math.round(x) + dx, Math.round(y) + dy));
    return out;
  };
  const isLine = ([r, g, b]) => Math.abs(r - LINE[0]) <= 12 && Math.abs(g - LINE[1]) <= 12 && Math.abs(b - LINE[2]) <= 12;
  where.forEach(([x, y], i) => assert.ok(near(x, y).some(isLine), `point ${i} (${points[i][0]}) is on the line`));

  // Halfway through the gap (days 20-24) no pixel of the plot has the line's colour.
  const gapX = Math.round((where[19][0] + where[20][0]) / 2);
  for (let y = 0; y < height; y++) {
    assert.ok(!isLine(pixel(gapX, y)), `no line in the gap at y=${y}`);
  }
});
