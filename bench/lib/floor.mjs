// The measuring loop of the reaction-latency workload without a bot: frames
// written to a TCP connection at a steady rate, and the time until an HTTP
// request comes back for each, both taken here as the fake takes them. The
// other end is latency_floor_bench (a responder that does nothing else).
//
//   node bench/lib/floor.mjs COUNT RATE FRAME_BYTES
// Prints {"framePort", "httpPort"} on the first line, then, once COUNT
// frames have been answered (or 30 s after the last was sent), the latency
// figures {n, p50, p99, max, min} in ms on the second.
import http from 'node:http';
import net from 'node:net';

const [count, rate, frameBytes] = process.argv.slice(2).map(Number);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const arrivals = [];
let allArrived = null;
const server = http.createServer((req, res) => {
  arrivals.push(performance.now());
  res.writeHead(204);
  res.end();
  if (arrivals.length === count && allArrived) allArrived();
});
server.keepAliveTimeout = 60_000;
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const frames = net.createServer(async (sock) => {
  sock.setNoDelay(true);
  const frame = Buffer.alloc(frameBytes, 0x61);
  const sentAt = [];
  const t0 = performance.now();
  for (let i = 0; i < count; i++) {
    // As the fake paces its frames: sleep, then poll with the loop free.
    const due = t0 + (i * 1000) / rate;
    for (let wait = due - performance.now(); wait > 0; wait = due - performance.now()) {
      if (wait > 2) await sleep(wait - 1.5);
      else await new Promise((r) => setImmediate(r));
    }
    sentAt.push(performance.now());
    sock.write(frame);
  }
  if (arrivals.length < count) {
    await Promise.race([new Promise((r) => { allArrived = r; }), sleep(30_000)]);
  }
  const lat = sentAt.slice(0, arrivals.length).map((t, i) => arrivals[i] - t).sort((a, b) => a - b);
  const at = (p) => lat[Math.min(lat.length - 1, Math.max(0, Math.ceil(p * lat.length) - 1))];
  process.stdout.write(`${JSON.stringify({ n: lat.length, p50: at(0.5), p99: at(0.99), max: lat[lat.length - 1], min: lat[0] })}\n`);
  sock.destroy();
  process.exit(0);
});
await new Promise((r) => frames.listen(0, '127.0.0.1', r));
process.stdout.write(`${JSON.stringify({ framePort: frames.address().port, httpPort: server.address().port })}\n`);
