#!/usr/bin/env node
// Standalone fake Discord for benchmarks and manual runs.
//
//   node tests/fake/server.mjs [--port N] [--host H] [--token T] [--members N]
//        [--heartbeat MS] [--cert FILE --key FILE] [--no-validate]
//
// Prints its URLs as one JSON line on stdout, then serves until SIGINT/SIGTERM.
// A control channel answers JSON over HTTP under /_fake/ on the same port:
//   GET  /_fake/state                      ids, URLs, sessions, violations
//   POST /_fake/dispatch {t, d}            one gateway event
//   POST /_fake/dispatch-many {events}     many events [{t, d}]
//   POST /_fake/message {content, authorId, channelId}   one MESSAGE_CREATE
//   POST /_fake/messages {count, content}  many MESSAGE_CREATE events (model updated)
//   POST /_fake/flood {count, content}     many MESSAGE_CREATE events, fast (benchmarks)
//   POST /_fake/close-session {code}, /_fake/drop, /_fake/reconnect,
//        /_fake/invalid-session {resumable}
import fs from 'node:fs';
import { createFake } from './fake.mjs';

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) throw new Error(`unexpected argument ${a}`);
    const key = a.slice(2);
    if (key === 'no-validate' || key === 'quiet') out[key] = true;
    else out[key] = argv[++i];
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const options = {
  port: args.port ? Number(args.port) : 0,
  host: args.host || '127.0.0.1',
  control: true,
  validate: !args['no-validate'],
  extraMembers: args.members ? Number(args.members) : 0,
};
if (args.token) options.token = args.token;
if (args.heartbeat) options.heartbeatInterval = Number(args.heartbeat);
if (args.cert || args.key) options.tls = { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key), hostname: args.hostname };

const fake = await createFake(options);
process.stdout.write(JSON.stringify({
  apiUrl: fake.apiUrl, gatewayUrl: fake.gatewayUrl, cdnUrl: fake.cdnUrl, controlUrl: `${fake.baseUrl}/_fake`,
  port: fake.port, token: fake.token, ids: fake.ids,
}) + '\n');
if (!args.quiet) fake.on('violation', (v) => process.stderr.write(`violation [${v.kind}] ${v.method ? `${v.method} ${v.path}: ` : ''}${v.detail}\n`));
const stop = async () => {
  await fake.close();
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
