// Benchmark hooks of the fake gateway, kept apart from the fake itself:
// they use only its public state (session, model, records) and change none
// of its behaviour for tests.
//
//   sendMessageFrames(fake, texts, opts)  MESSAGE_CREATE events from ready-made
//       `d` JSON texts, as fast as the socket takes them or at a steady rate,
//       with the time each frame was written (performance.now(), like the
//       `at` of fake.requests)
//   holdMemberRequests(fake)  op 8 requests wait until release() is called
//
// The model is not updated by sendMessageFrames (build the payloads with
// fake.messagePayload, which registers unknown authors as members).

import { wsTextFrame } from './gateway.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Sends texts[i] (the JSON text of a MESSAGE_CREATE `d`) as gateway events
// with fresh sequence numbers on the current session.
//   opts.ratePerSec  absent: as fast as the socket drains (batches of up to
//                    `batch` frames, waiting while more than 8 MiB are
//                    queued); given: frame i is due at start + i / rate
//   opts.batch       frames per write when flooding (default 500)
// Resolves {sent, t0, t1, sentAt: Float64Array} (performance.now() times;
// sentAt[i] taken just before frame i was handed to the socket). Stops early
// when the session's connection goes away.
export async function sendMessageFrames(fake, texts, opts = {}) {
  const s = fake.session;
  if (!s || !s.conn || !s.conn.live) throw new Error('no connected gateway session');
  const ws = s.conn.ws;
  const socket = ws._socket;
  const cap = fake.options.replayBufferSize;
  const sentAt = new Float64Array(texts.length);
  const frameOf = (i) => {
    s.seq += 1;
    const text = `{"t":"MESSAGE_CREATE","s":${s.seq},"op":0,"d":${texts[i]}}`;
    s.events.push({ s: s.seq, t: 'MESSAGE_CREATE', text });
    return wsTextFrame(text);
  };
  const live = () => s.conn?.ws === ws && ws.readyState === ws.OPEN;
  const t0 = performance.now();
  let sent = 0;
  if (!opts.ratePerSec) {
    const batch = opts.batch || 500;
    while (sent < texts.length && live()) {
      if (socket.writableLength > 8 * 1024 * 1024) {
        await new Promise((r) => socket.once('drain', r));
        continue;
      }
      const end = Math.min(texts.length, sent + batch);
      const frames = [];
      const now = performance.now();
      for (; sent < end; sent++) {
        frames.push(frameOf(sent));
        sentAt[sent] = now;
      }
      socket.write(frames.length === 1 ? frames[0] : Buffer.concat(frames));
      if (s.events.length > cap * 1.25) s.events.splice(0, s.events.length - cap);
      await new Promise((r) => setImmediate(r));
    }
  } else {
    const interval = 1000 / opts.ratePerSec;
    while (sent < texts.length && live()) {
      const due = t0 + sent * interval;
      // setTimeout is coarse: sleep to just before the due time, then poll,
      // giving the event loop a turn each time (the fake's HTTP side must
      // stay responsive: its arrival times are what is measured).
      for (let wait = due - performance.now(); wait > 0; wait = due - performance.now()) {
        if (wait > 2) await sleep(wait - 1.5);
        else await new Promise((r) => setImmediate(r));
      }
      const frame = frameOf(sent);
      sentAt[sent] = performance.now();
      socket.write(frame);
      sent++;
      if (s.events.length > cap * 1.25) s.events.splice(0, s.events.length - cap);
    }
  }
  return { sent, t0, t1: performance.now(), sentAt };
}

// Makes op 8 (Request Guild Members) wait: requests that arrive are kept
// and answered as usual once release() is called. Returns
// {release(), pending()}.
export function holdMemberRequests(fake) {
  const queued = [];
  let held = true;
  const original = fake.onRequestMembers;
  fake.onRequestMembers = function (c, p) {
    if (held) queued.push([c, p]);
    else original.call(this, c, p);
  };
  return {
    pending: () => queued.length,
    release() {
      held = false;
      for (const [c, p] of queued.splice(0)) original.call(fake, c, p);
    },
  };
}
