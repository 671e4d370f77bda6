// Renders a ticket transcript with the real renderer (tests/tools/
// transcript_driver) and opens it in headless Chromium, the way staff open the
// file: checks what the page shows, not just its text.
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
const driver = path.join(path.dirname(bin), 'transcript_driver');

const XSS = `<script>window.__injected = 1</script><img src=x onerror="window.__injected = 2"> & 'tırnak' "çift"`;
const input = {
  ticketID: 'TICKET-12345678-1767225600',
  typeName: 'Sponsorluk/İşbirliği',
  openerName: 'ali<b>&',
  closerName: "o'veli",
  createdText: '01.01.2026 03:00:00',
  closedText: '01.01.2026 04:00:00',
  siteAddress: 'www.muhafiz.example',
  messages: [
    { author: 'ali<b>&', bot: false, timestamp: '2026-12-31T23:30:00.000000+00:00', content: 'birinci satır\nikinci satır\n\nüçüncü' },
    { author: 'Muhafız', bot: true, timestamp: '2026-12-31T23:31:00+00:00', content: 'bot mesajı görünmez' },
    { author: 'destek', bot: false, timestamp: '2027-01-01T00:05:00Z', content: XSS },
    { author: 'ali<b>&', bot: false, timestamp: '2027-01-01T00:06:00Z', content: 'tek satır' },
    { author: 'destek', bot: false, timestamp: '2027-01-01T00:07:30Z', content: 'yanlış kanal', deleted: true },
  ],
};

let dir, context, page;

const CHROMIUM = '/usr/bin/chromium';

before(async () => {
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/install-deps installs Debian's chromium`);
  assert.ok(existsSync(driver), `${driver} is missing: build the tests/tools targets`);
  // Times are shown in the host's zone: Istanbul is +03:00 all year.
  const out = spawnSync(driver, [], { input: JSON.stringify(input), maxBuffer: 1 << 24, env: { ...process.env, TZ: 'Europe/Istanbul' } });
  assert.equal(out.status, 0, `transcript_driver failed: ${out.stderr}`);
  dir = mkdtempSync(path.join(tmpdir(), 'muhafiz-transcript-'));
  const file = path.join(dir, `ticket-${input.ticketID}.html`);
  writeFileSync(file, out.stdout);
  // An empty profile of our own; Playwright adds --remote-debugging-pipe.
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1100, height: 900 },
    offline: true,
  });
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(pathToFileURL(file).href);
  if (process.env.MUHAFIZ_TRANSCRIPT_SCREENSHOT) {
    await page.screenshot({ path: process.env.MUHAFIZ_TRANSCRIPT_SCREENSHOT, fullPage: true });
  }
});

after(async () => {
  await context?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('header and the six information cards', async () => {
  assert.equal(await page.title(), `Ticket Transcript - ${input.ticketID}`);
  assert.equal(await page.locator('.header h1').innerText(), '🎫 Ticket Transcript');
  assert.equal(await page.locator('.header .subtitle').innerText(), input.ticketID);
  const cards = await page.locator('.info-card').evaluateAll((els) => els.map((el) => ({
    label: el.querySelector('.info-label').textContent,
    value: el.querySelector('.info-value').textContent,
    shown: el.getBoundingClientRect().height > 0,
  })));
  assert.deepEqual(cards.map(({ label, value }) => [label, value]), [
    ['Ticket Tipi', 'Sponsorluk/İşbirliği'],
    ['Açan Kullanıcı', 'ali<b>&'],
    ['Kapatan Kullanıcı', "o'veli"],
    ['Oluşturulma', '01.01.2026 03:00:00'],
    ['Kapatılma', '01.01.2026 04:00:00'],
    ['Mesaj Sayısı', '5 mesaj'],
  ]);
  assert.ok(cards.every((c) => c.shown));
  // Labels are shown in capitals by the style sheet, with Turkish casing
  // since the page is marked as Turkish (i becomes İ).
  assert.equal(await page.locator('.info-label').first().innerText(), 'TİCKET TİPİ');
  assert.equal(await page.locator('.footer').innerText(),
    'Bu transcript otomatik olarak oluşturulmuştur. | www.muhafiz.example');
});

test('member messages in order, bot messages left out, a deleted one marked, times in the host zone day first', async () => {
  assert.equal(await page.locator('.section-title').innerText(), 'Mesajlar');
  const entries = await page.locator('.messages-section .message').evaluateAll((els) => els.map((el) => ({
    author: el.querySelector('.message-author').textContent,
    time: el.querySelector('.message-time').textContent,
    content: el.querySelector('.message-content').textContent,
    mark: el.querySelector('.message-deleted')?.innerText ?? null,
  })));
  assert.deepEqual(entries, [
    { author: 'ali<b>&', time: '01.01.2027 02:30:00', content: 'birinci satır\nikinci satır\n\nüçüncü', mark: null },
    { author: 'destek', time: '01.01.2027 03:05:00', content: XSS, mark: null },
    { author: 'ali<b>&', time: '01.01.2027 03:06:00', content: 'tek satır', mark: null },
    { author: 'destek', time: '01.01.2027 03:07:30', content: 'yanlış kanal', mark: '(silinmiş mesaj)' },
  ]);
});

test('markup in names and content is shown as text and never runs', async () => {
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator('script').count(), 0);
  assert.equal(await page.locator('.message-content img, .info-value b, .message-author b').count(), 0);
  assert.equal(await page.locator('.message-content').nth(1).innerText(), XSS);
});

test('line breaks of the content are kept on screen', async () => {
  const [multi, single] = await Promise.all([
    page.locator('.message-content').nth(0).evaluate((el) => ({
      text: el.innerText, height: el.getBoundingClientRect().height,
      whiteSpace: getComputedStyle(el).whiteSpace,
    })),
    page.locator('.message-content').nth(2).evaluate((el) => ({ height: el.getBoundingClientRect().height })),
  ]);
  assert.equal(multi.whiteSpace, 'pre-wrap');
  assert.equal(multi.text, 'birinci satır\nikinci satır\n\nüçüncü');
  // Four lines (one empty) against one.
  assert.ok(multi.height > 3.5 * single.height, `heights ${multi.height} vs ${single.height}`);
});

test('the dark theme is applied', async () => {
  const styles = await page.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    container: getComputedStyle(document.querySelector('.container')).maxWidth,
    grid: getComputedStyle(document.querySelector('.info-grid')).display,
    border: getComputedStyle(document.querySelector('.info-card')).borderLeftColor,
  }));
  assert.deepEqual(styles, {
    body: 'rgb(54, 57, 63)', container: '1000px', grid: 'grid', border: 'rgb(88, 101, 242)',
  });
});
