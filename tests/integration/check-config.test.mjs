// `muhafiz --check-config [path]` as the operator runs it: no Discord, no
// database; every problem on standard output, exit 1 on an error.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { botBinary, REPO_ROOT } from '../lib/harness.mjs';

function run(args, cwd) {
  return new Promise((resolve) => {
    execFile(botBinary(), args, { cwd, timeout: 20_000 }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
}

const TOKEN = 'MTA5ODc2NTQzMjEwOTg3NjU0.GzYxWv.Gizli-Jeton-83';
const GOOD = {
  token: TOKEN,
  generalLogChannelId: '200000000000000001',
  autoRoleId: '300000000000000001',
  welcomeChannelId: '200000000000000002',
  goodbyeChannelId: '200000000000000003',
  ticketCategoryId: '200000000000000004',
  ticketLogChannelId: '200000000000000005',
  authorizedRoleIds: ['300000000000000002', '300000000000000003'],
  databaseDSN: 'mysql://muhafiz:Gizli%40Parola@127.0.0.1:1/muhafiz',
};

describe('--check-config', { concurrency: true }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'muhafiz-check-'));
  const write = (name, value) => {
    fs.writeFileSync(path.join(dir, name), typeof value === 'string' ? value : JSON.stringify(value));
    return name;
  };

  test('a good file: nothing to report, exit 0, nothing connected', async () => {
    write('config.json', GOOD);
    const r = await run(['--check-config'], dir);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assert.equal(r.stdout, 'config.json: sorun yok\n');
    assert.equal(r.stderr, '');
  });

  test('a bad file: every problem, errors before warnings, exit 1, no value quoted', async () => {
    const name = write('bad.json', {
      ...GOOD, maxMentions: '5', antiSpamEnabled: 'true', authorizedRoleIds: [TOKEN],
      databaseDSN: `root:${TOKEN}@127.0.0.1/muhafiz`, welcomeChannelId: 'HOSGELDIN_KANAL_ID',
    });
    const r = await run(['--check-config', name], dir);
    assert.equal(r.code, 1);
    const lines = r.stdout.trimEnd().split('\n');
    // Keys of the wrong type in file order, then the other errors, then
    // the warnings (none about the staff roles: their error says it all).
    assert.deepEqual(lines.map((l) => l.split(':')[0]), ['HATA', 'HATA', 'HATA', 'HATA', 'UYARI', 'bad.json']);
    assert.match(lines[0], /"authorizedRoleIds" must hold exactly two role IDs, not 1/);
    assert.match(lines[1], /"maxMentions"/);
    assert.match(lines[2], /"antiSpamEnabled"/);
    assert.match(lines[3], /"databaseDSN"/);
    assert.match(lines[4], /"welcomeChannelId"/);
    assert.equal(lines[5], 'bad.json: 4 hata, 1 uyarı');
    assert.ok(!r.stdout.includes(TOKEN.slice(0, 12)) && !r.stdout.includes('Gizli'), r.stdout);
  });

  test('an undecodable file and a missing one', async () => {
    const name = write('broken.json', `{"token": "${TOKEN}",`);
    let r = await run(['--check-config', name], dir);
    assert.equal(r.code, 1);
    assert.match(r.stdout, /^HATA: json: syntax error at byte \d+\nbroken\.json: 1 hata, 0 uyarı\n$/);
    r = await run(['--check-config', 'yok.json'], dir);
    assert.equal(r.code, 1);
    assert.match(r.stdout, /^HATA: config dosyası açılamadı: open yok\.json: No such file or directory\n/);
  });

  test('the example file: only its placeholder token is an error', async () => {
    const r = await run(['--check-config', path.join(REPO_ROOT, 'config.example.json')], dir);
    assert.equal(r.code, 1);
    const errors = r.stdout.split('\n').filter((l) => l.startsWith('HATA'));
    assert.equal(errors.length, 1, r.stdout);
    assert.match(errors[0], /"token"/);
  });

  test('an unknown argument: usage, exit 2', async () => {
    const r = await run(['--kontrol'], dir);
    assert.equal(r.code, 2);
    assert.match(r.stderr, /--check-config/);
    assert.equal(r.stdout, '');
  });
});
