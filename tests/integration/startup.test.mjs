// Start-up failures of the real program and their exact console lines, the
// decoding rules of config.json seen end to end, and the orderly stop's
// effect on the database connections.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  startFake, createDatabase, startBot, defaultConfig, waitUntil, tlsFiles, REPO_ROOT, STARTING_LINE, READY_LINE,
} from '../lib/harness.mjs';

const PREFIX = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

// Exactly one stderr line, with the log prefix, whose text matches `text`
// (a string for an exact match, or a RegExp); nothing on stdout unless given.
function assertFatal(bot, text, { stdout = [] } = {}) {
  assert.deepEqual(bot.stdout, stdout);
  assert.equal(bot.stderr.length, 1, bot.stderr.join('\n'));
  assert.match(bot.stderr[0], PREFIX);
  const body = bot.stderr[0].replace(PREFIX, '');
  if (text instanceof RegExp) assert.match(body, text);
  else assert.equal(body, text);
}

async function exitsWith(bot, expected) {
  const { code, signal } = await bot.exited;
  assert.equal(signal, null);
  assert.equal(code, expected);
}

// A loopback port with nothing listening on it.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function connectionsTo(db) {
  const rows = await db.query('SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()', [db.name]);
  return Number(rows[0].n);
}

const TOKEN_LINE = "Lütfen config.json dosyasında bot token'ınızı girin!";

describe('configuration failures', { concurrency: true }, () => {
  test('missing config.json', async () => {
    const bot = await startBot({ config: null, waitReady: false });
    await exitsWith(bot, 1);
    assertFatal(bot, 'Config yüklenemedi:config dosyası açılamadı: open config.json: No such file or directory');
  });

  const unreadable = [
    ['an empty file', ''],
    ['a UTF-8 byte-order mark', '\uFEFF{"token": "x"}'],
    ['a top-level array', '[{"token": "x"}]'],
    ['maxMentions as a string of digits', '{"token": "x", "maxMentions": "5"}'],
    ['an integer with a fraction', '{"token": "x", "raidTimeWindow": 10.0}'],
    ['an integer beyond 64 bits', '{"token": "x", "maxMentions": 9223372036854775808}'],
    ['a flag as text', '{"token": "x", "antiSpamEnabled": "true"}'],
    ['three staff roles', '{"token": "x", "authorizedRoleIds": ["1", "2", "3"]}'],
    ['broken JSON', '{"token": "x",'],
  ];
  for (const [name, text] of unreadable) {
    test(`undecodable: ${name}`, async () => {
      const bot = await startBot({ config: text, waitReady: false });
      await exitsWith(bot, 1);
      assertFatal(bot, /^Config yüklenemedi:config dosyası okunamadı: \S/);
    });
  }

  test('undecodable: a token pasted with a line break is not printed', async () => {
    const token = 'MTA5ODc2NTQzMjEwOTg3NjU0.GzYxWv.Gizli-Jeton-83';
    const bot = await startBot({ config: `{"token": "${token.slice(0, 20)}\n${token.slice(20)}"}`, waitReady: false, secrets: [token.slice(0, 20), token.slice(20)] });
    await exitsWith(bot, 1);
    assertFatal(bot, /^Config yüklenemedi:config dosyası okunamadı: json: \S/);
    bot.assertNoSecrets();
  });

  const refused = [
    ['an empty object', '{}'],
    ['the placeholder token', '{"token": "BOT_TOKEN_BURAYA"}'],
    ['an empty token', '{"token": ""}'],
    ['a null token', '{"token": null, "TOKEN": null}'],
    ['the example configuration', fs.readFileSync(path.join(REPO_ROOT, 'config.example.json'), 'utf8')],
  ];
  for (const [name, text] of refused) {
    test(`token refused: ${name}`, async () => {
      const bot = await startBot({ config: text, waitReady: false });
      await exitsWith(bot, 1);
      assertFatal(bot, TOKEN_LINE);
    });
  }
});

describe('database failures', { concurrency: true }, () => {
  test('database down: the fatal line comes first, no progress line, Discord untouched', async () => {
    const fake = await startFake();
    const port = await closedPort();
    const bot = await startBot({ fake, config: { databaseDSN: `mysql://root@127.0.0.1:${port}/muhafiz` }, waitReady: false });
    await exitsWith(bot, 1);
    assertFatal(bot, /^Bot oluşturulamadı:MySQL ping hatası: \S/);
    assert.equal(fake.requests.length, 0);
    assert.equal(fake.identifies.length, 0);
  });

  test('malformed DSN: connection error without the password', async () => {
    const fake = await startFake();
    const password = 'Gizli-Parola-71';
    const bot = await startBot({
      fake, config: { databaseDSN: `mysql://bot:${password}@127.0.0.1:99999/muhafiz` }, waitReady: false, secrets: [password],
    });
    await exitsWith(bot, 1);
    assertFatal(bot, /^Bot oluşturulamadı:MySQL bağlantı hatası: invalid DSN: \S/);
    bot.assertNoSecrets();
  });

  test('a DSN without "@": the password, taken for a port, is not printed', async () => {
    const fake = await startFake();
    const password = 'S3cret';
    const bot = await startBot({ fake, config: { databaseDSN: `mysql://muhafiz:${password}/muhafiz` }, waitReady: false, secrets: [password] });
    await exitsWith(bot, 1);
    assertFatal(bot, /^Bot oluşturulamadı:MySQL bağlantı hatası: invalid DSN: \S/);
    bot.assertNoSecrets();
  });

  test('login refused: ping error naming the user but not the password', async () => {
    const fake = await startFake();
    const db = await createDatabase();
    const password = 'Yanlis-Parola-42';
    const u = new URL(db.dsn);
    u.username = 'muhafiz_yok';
    u.password = password;
    const bot = await startBot({ fake, db, config: { databaseDSN: u.toString() }, waitReady: false, secrets: [password] });
    await exitsWith(bot, 1);
    assertFatal(bot, /^Bot oluşturulamadı:MySQL ping hatası: Access denied for user 'muhafiz_yok'/);
    bot.assertNoSecrets();
  });
});

describe('running', { concurrency: true }, () => {
  test('keys in capitals and a second JSON object: the first object configures the bot', async () => {
    const fake = await startFake();
    const db = await createDatabase();
    const cfg = defaultConfig(fake, db);
    const upper = Object.fromEntries(Object.entries(cfg).map(([k, v]) => [k.toUpperCase(), v]));
    const text = `${JSON.stringify(upper)}\n${JSON.stringify({ token: 'ikinci-nesne', databaseDSN: 'bozuk' })}\n`;
    const bot = await startBot({ fake, db, config: text });
    assert.deepEqual(bot.stdout, [STARTING_LINE, READY_LINE]);
    assert.equal(fake.identifies.length, 1);
    const { code } = await bot.stop();
    assert.equal(code, 0);
  });

  test('Ctrl+C: database connections closed, gateway closed with 1000, exit 0', async () => {
    const fake = await startFake();
    const db = await createDatabase();
    const bot = await startBot({ fake, db });
    // The pool keeps the start-up connection idle.
    await waitUntil(async () => (await connectionsTo(db)) > 0, { what: 'the bot holding a database connection' });
    const { code, signal } = await bot.stop();
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.deepEqual(bot.stdout, [STARTING_LINE, READY_LINE]);
    // A clean start logs only the slash commands' registration.
    assert.deepEqual(bot.stderr.filter((l) => !/ Slash komutları kaydedildi: \d+ komut$/.test(l)), []);
    assert.equal(fake.clientCloses.length, 1);
    assert.equal(fake.clientCloses[0].code, 1000);
    await waitUntil(async () => (await connectionsTo(db)) === 0, { timeoutMs: 3000, what: 'no connection left' });
  });
});

// The real program over https:// and wss://: OpenSSL is set up with the first
// TLS connection (not with the database's start), so its trust store and the
// host's OpenSSL configuration must still decide that first connection, and a
// failure there must still be the fatal start-up line.
describe('TLS', { concurrency: true, skip: !tlsFiles() && 'MUHAFIZ_TEST_CA/CERT/KEY not set' }, () => {
  const files = tlsFiles();
  const tmpFile = (name, text) => {
    const f = path.join(os.tmpdir(), `muhafiz-${process.pid}-${name}`);
    fs.writeFileSync(f, text);
    return f;
  };
  const tlsFake = () => startFake({ tls: { cert: files.certPem, key: files.keyPem } });

  test('trusted authority: the program starts and stops in order', async () => {
    const fake = await tlsFake();
    assert.match(fake.gatewayUrl, /^wss:/);
    const bot = await startBot({ fake, db: await createDatabase(), env: { SSL_CERT_FILE: files.ca } });
    assert.deepEqual(bot.stdout, [STARTING_LINE, READY_LINE]);
    assert.equal(fake.identifies.length, 1);
    const { code } = await bot.stop();
    assert.equal(code, 0);
  });

  const refused = [
    ['an untrusted authority', () => ({ SSL_CERT_FILE: tmpFile('empty-ca.pem', '') }), /certificate/i],
    // The host's OpenSSL configuration allows no protocol version the bot
    // accepts (it requires TLS 1.2 or newer): it must still be read.
    ['an OpenSSL configuration that allows only TLS 1.1', () => ({
      SSL_CERT_FILE: files.ca,
      OPENSSL_CONF: tmpFile('openssl.cnf', 'openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n[sys]\nMaxProtocol = TLSv1.1\n'),
    }), /protocol/i],
  ];
  for (const [name, env, error] of refused) {
    test(`${name}: the fatal start-up line, Discord untouched`, async () => {
      const fake = await tlsFake();
      const bot = await startBot({ fake, db: await createDatabase(), env: env(), waitReady: false });
      await exitsWith(bot, 1);
      assertFatal(bot, new RegExp(`^Bot başlatılamadı:.*${error.source}`, error.flags), { stdout: [STARTING_LINE] });
      assert.equal(fake.requests.length, 0);
      assert.equal(fake.identifies.length, 0);
    });
  }
});
