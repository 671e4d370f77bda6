// scripts/install-service into a temporary system root: the user, the
// binary, the data folder closed to others, a unit that systemd accepts
// with its sandbox, ordering after MariaDB only for a local database,
// idempotence, and an uninstall that keeps the data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { botBinary, REPO_ROOT } from '../lib/harness.mjs';

const SCRIPT = path.join(REPO_ROOT, 'scripts', 'install-service');
const UNIT = 'etc/systemd/system/muhafiz.service';
const DATA = 'var/lib/muhafiz';

function run(cmd, args) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout: 120_000 }, (err, stdout, stderr) => {
      resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr });
    });
  });
}

function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip = process.getuid() !== 0 ? 'needs root (user and file ownership)'
  : !have('systemd-sysusers') ? 'needs systemd-sysusers' : false;

function passwdEntry(root, name) {
  const line = fs.readFileSync(path.join(root, 'etc/passwd'), 'utf8').split('\n').find((l) => l.startsWith(`${name}:`));
  return line ? line.split(':') : null;
}
function groupEntry(root, name) {
  return fs.readFileSync(path.join(root, 'etc/group'), 'utf8').split('\n').some((l) => l.startsWith(`${name}:`));
}

// The unit checked as systemd would load it: the host's own units copied
// into the root, since verification follows the unit's dependencies.
async function verifyUnit(root) {
  fs.cpSync('/usr/lib/systemd/system', path.join(root, 'usr/lib/systemd/system'), { recursive: true, verbatimSymlinks: true });
  const verify = await run('systemd-analyze', ['verify', `--root=${root}`, '--man=no', 'muhafiz.service']);
  assert.equal(verify.code, 0, verify.stderr);
  assert.equal(verify.stderr.trim(), '', 'systemd ignored parts of the unit');
  const security = await run('systemd-analyze', ['security', '--offline=true', `--root=${root}`, 'muhafiz.service']);
  const level = /Overall exposure level for muhafiz\.service: ([\d.]+)/.exec(security.stdout + security.stderr);
  assert.ok(level, security.stdout + security.stderr);
  assert.ok(Number(level[1]) <= 2.5, `exposure ${level[1]}`);
}

test('install, install again, uninstall', { skip }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'muhafiz-root-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const install = (...extra) => run(SCRIPT, ['--root', root, '--binary', botBinary(), ...extra]);

  let r = await install();
  assert.equal(r.code, 0, r.stderr);
  const user = passwdEntry(root, 'muhafiz');
  assert.ok(user, 'no user muhafiz');
  const [, , uid, gid, , home, shell] = user;
  assert.equal(home, '/var/lib/muhafiz');
  assert.equal(shell, '/usr/sbin/nologin');
  assert.ok(Number(uid) > 0 && Number(uid) < 1000, `system uid ${uid}`);

  const bin = fs.statSync(path.join(root, 'usr/local/bin/muhafiz'));
  assert.equal(bin.mode & 0o777, 0o755);
  const dir = fs.statSync(path.join(root, DATA));
  assert.equal(dir.mode & 0o777, 0o750);
  assert.deepEqual([dir.uid, dir.gid], [Number(uid), Number(gid)]);
  const configPath = path.join(root, DATA, 'config.json');
  const config = fs.statSync(configPath);
  assert.equal(config.mode & 0o777, 0o600);
  assert.equal(config.uid, Number(uid));
  assert.equal(JSON.parse(fs.readFileSync(configPath, 'utf8')).databaseDSN, 'mysql://muhafiz@unix(/run/mysqld/mysqld.sock)/muhafiz');

  const unit = fs.readFileSync(path.join(root, UNIT), 'utf8');
  for (const line of ['User=muhafiz', 'WorkingDirectory=/var/lib/muhafiz', 'ExecStart=/usr/local/bin/muhafiz',
    'ExecStartPre=/usr/local/bin/muhafiz --check-config config.json', 'Restart=on-failure',
    'NoNewPrivileges=yes', 'ProtectSystem=strict', 'PrivateTmp=yes', 'ReadWritePaths=/var/lib/muhafiz',
    'CapabilityBoundingSet=', 'After=network-online.target mariadb.service']) {
    assert.ok(unit.split('\n').includes(line), `unit lacks ${line}`);
  }
  assert.ok(fs.lstatSync(path.join(root, 'etc/systemd/system/multi-user.target.wants/muhafiz.service')).isSymbolicLink());
  if (have('systemd-analyze')) await verifyUnit(root);

  // The operator's config survives a second install; a database elsewhere
  // drops the ordering after MariaDB; the user keeps its ID.
  const own = { token: 'x', databaseDSN: 'mysql://muhafiz:p@db.example.net:3306/muhafiz' };
  fs.writeFileSync(configPath, JSON.stringify(own));
  r = await install();
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(JSON.parse(fs.readFileSync(configPath, 'utf8')), own);
  assert.equal(fs.statSync(configPath).mode & 0o777, 0o600);
  assert.equal(passwdEntry(root, 'muhafiz')[2], uid);
  const remote = fs.readFileSync(path.join(root, UNIT), 'utf8');
  assert.match(remote, /^After=network-online.target$/m);
  assert.doesNotMatch(remote, /mariadb/);

  // A local TCP address counts as this machine's server.
  fs.writeFileSync(configPath, JSON.stringify({ token: 'x', DATABASEdsn: 'mysql://root@127.0.0.1:3306/muhafiz' }));
  assert.equal((await install()).code, 0);
  assert.match(fs.readFileSync(path.join(root, UNIT), 'utf8'), /^After=network-online.target mariadb.service$/m);

  r = await run(SCRIPT, ['--root', root, '--uninstall']);
  assert.equal(r.code, 0, r.stderr);
  assert.ok(!fs.existsSync(path.join(root, UNIT)));
  assert.ok(!fs.existsSync(path.join(root, 'etc/systemd/system/multi-user.target.wants/muhafiz.service')));
  assert.ok(!fs.existsSync(path.join(root, 'usr/local/bin/muhafiz')));
  assert.equal(passwdEntry(root, 'muhafiz'), null);
  assert.ok(!groupEntry(root, 'muhafiz'));
  assert.ok(fs.existsSync(configPath), 'the data must stay');
  // Uninstalling twice is fine too.
  assert.equal((await run(SCRIPT, ['--root', root, '--uninstall'])).code, 0);
});
