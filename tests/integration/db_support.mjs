// A MariaDB server of the test file's own, for tests that freeze, stop or
// restart the database (never the shared server of scripts/test, which other
// test files use at the same time). Started with scripts/mariadb in a
// temporary directory; stopped and removed when the test file ends.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { promisify } from 'node:util';

import { REPO_ROOT } from '../lib/harness.mjs';

const run = promisify(execFile);
const script = path.join(REPO_ROOT, 'scripts', 'mariadb');

// `t`: the test whose end stops the server (else the end of the file).
export async function startPrivateMariaDB(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'muhafiz-db-'));
  const env = { ...process.env, MUHAFIZ_MARIADB_FAST: '1' };
  const start = async () => {
    const { stdout } = await run(script, ['start', dir], { env, timeout: 120_000 });
    const port = /MUHAFIZ_MARIADB_PORT=(\d+)/.exec(stdout)[1];
    return `mysql://root@127.0.0.1:${port}/`;
  };
  let adminDsn = await start();
  const pid = () => Number(fs.readFileSync(path.join(dir, 'mysqld.pid'), 'utf8').trim());
  let frozen = false;
  const server = {
    dir,
    socketPath: path.join(dir, 'mysqld.sock'),
    get adminDsn() { return adminDsn; },
    pid,
    get frozen() { return frozen; },
    // SIGSTOP: the server keeps its sockets but answers nothing.
    freeze() {
      process.kill(pid(), 'SIGSTOP');
      frozen = true;
    },
    thaw() {
      process.kill(pid(), 'SIGCONT');
      frozen = false;
    },
    // An orderly stop and a start on the same data (same socket, another port).
    async restart() {
      await run(script, ['stop', dir], { env, timeout: 120_000 });
      adminDsn = await start();
    },
    async stop() {
      if (frozen) server.thaw();
      await run(script, ['stop', dir], { env, timeout: 120_000 }).catch(() => {});
      if (!process.env.MUHAFIZ_KEEP_TMP) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  if (t) t.after(() => server.stop());
  else after(() => server.stop());
  return server;
}

// The bot process's thread count and resident memory (MiB), from /proc.
export function processFootprint(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const threads = Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
  const rssMiB = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) / 1024;
  return { threads, rssMiB };
}
