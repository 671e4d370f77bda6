// Attachments and embeds in a ticket transcript, end to end: images are
// fetched from the CDN at closing and put into the page within the budget,
// other files are listed with their links, embeds show their text; the page
// the bot uploaded is then opened in headless Chromium, offline, and the
// image must really show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { startDesk, stopDesk, say, postsTo, openTicket, waitForText } from './ticket_common.mjs';

const OPENER = '630000000000000001';
const BUDGET = 6000;
const CHROMIUM = '/usr/bin/chromium';

// A real PNG of width x height red pixels.
function png(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);  // 8 bits, RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, Buffer.from([255, 0, 0]))]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

let desk, fake, db, bot, dir, context;

before(async () => {
  desk = await startDesk({ members: [{ id: OPENER, username: 'gorsel.uye' }], config: { transcriptImageBytes: BUDGET } });
  ({ fake, db, bot } = desk);
});

after(async () => {
  await context?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
  if (desk) await stopDesk(desk);
});

test('images are inlined within the budget, files listed, embeds shown, and the page shows the image offline', async () => {
  const { channelId } = await openTicket(fake, db, OPENER);
  const small = png(2, 3);
  const shown = fake.addAttachment({ channelId, filename: 'ekran.png', data: small, contentType: 'image/png', width: 2, height: 3 });
  const notes = fake.addAttachment({ channelId, filename: 'notlar & "liste".txt', data: Buffer.from('a'.repeat(2000)), contentType: 'text/plain' });
  const big = fake.addAttachment({ channelId, filename: 'buyuk.png', data: Buffer.alloc(BUDGET + 1, 7), contentType: 'image/png', width: 90, height: 90 });
  const missing = fake.addAttachment({ channelId, filename: 'kayip.png', data: small, contentType: 'image/png', width: 2, height: 3, status: 404 });
  const svg = fake.addAttachment({ channelId, filename: 'cizim.svg', data: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script>1</script></svg>'), contentType: 'image/svg+xml' });
  const elsewhere = { ...fake.addAttachment({ channelId, filename: 'baska.png', data: small, contentType: 'image/png', width: 2, height: 3 }), url: 'http://127.0.0.1:9/baska.png' };
  say(fake, OPENER, channelId, 'ekran görüntüsü ve notlar');
  fake.sendMessage({ authorId: OPENER, channelId, content: 'dosyalar', attachments: [shown, notes, big, missing, svg, elsewhere] });
  fake.sendMessage({
    authorId: OPENER, channelId, content: 'https://ornek.example/urun',
    embeds: [{ type: 'link', title: 'Ürün <sayfası>', description: 'Açıklama\nikinci satır', fields: [{ name: 'Fiyat', value: '100 ₺', inline: true }] }],
  });
  say(fake, fake.ids.staff, channelId, '!ticketkapat');
  await waitForText(fake, channelId, '⏳ 5 saniye içerisinde talebiniz kapatılıyor..');
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}`, 30_000);

  // Only the images within the budget, on the CDN, of a safe type were fetched.
  const fetched = fake.cdnRequests.map((r) => decodeURIComponent(r.path.split('/').at(-1)));
  assert.deepEqual(fetched.sort(), ['ekran.png', 'kayip.png']);
  await bot.waitForLine(/Ticket transcript görseli alınamadı \(\d+\): CDN file: HTTP 404/, { stream: 'stderr' });
  await bot.waitForLine(/Ticket transcript görseli alınamadı \(\d+\): CDN file: the URL is not on Discord's CDN/, { stream: 'stderr' });
  assert.equal(bot.linesMatching(/hm=|ex=/).length, 0, 'no signed link in the log');

  const upload = postsTo(fake, fake.ids.transcripts).at(-1);
  assert.equal(upload.status, 200);
  const html = upload.multipart[1].data.toString('utf8');
  assert.equal(html.match(/<img /g).length, 1);
  assert.ok(html.includes(`src="data:image/png;base64,${small.toString('base64')}"`));

  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/install-deps installs Debian's chromium`);
  dir = mkdtempSync(path.join(tmpdir(), 'muhafiz-media-'));
  const file = path.join(dir, 'transcript.html');
  writeFileSync(file, html);
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: CHROMIUM, headless: true, chromiumSandbox: false, offline: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1100, height: 900 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(pathToFileURL(file).href);
  const img = await page.locator('img.attachment-image').evaluate(async (el) => {
    await el.decode();
    const r = el.getBoundingClientRect();
    return { w: el.naturalWidth, h: el.naturalHeight, shown: r.width > 0 && r.height > 0, alt: el.alt };
  });
  assert.deepEqual(img, { w: 2, h: 3, shown: true, alt: 'ekran.png' });

  const files = await page.locator('.attachment').evaluateAll((els) => els.map((el) => ({
    text: el.textContent, href: el.querySelector('a')?.getAttribute('href') ?? null,
  })));
  assert.deepEqual(files, [
    { text: `📎 ekran.png (${small.length} B)`, href: shown.url },
    { text: '📎 notlar & "liste".txt (2,0 KB)', href: notes.url },
    { text: '📎 buyuk.png (5,9 KB)', href: big.url },
    { text: `📎 kayip.png (${small.length} B)`, href: missing.url },
    { text: `📎 cizim.svg (${svg.size} B)`, href: svg.url },
    { text: `📎 baska.png (${small.length} B)`, href: elsewhere.url },
  ]);
  const embed = await page.locator('.embed').evaluate((el) => ({
    title: el.querySelector('.embed-title').textContent,
    description: el.querySelector('.embed-description').innerText,
    field: [el.querySelector('.embed-field-name').textContent, el.querySelector('.embed-field-value').textContent],
  }));
  assert.deepEqual(embed, { title: 'Ürün <sayfası>', description: 'Açıklama\nikinci satır', field: ['Fiyat', '100 ₺'] });
  assert.equal(await page.locator('script').count(), 0);
});
