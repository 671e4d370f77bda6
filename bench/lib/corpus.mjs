import { snowflake } from '../../tests/fake/snowflake.mjs';

// Deterministic test data for the benchmarks: a bad-word list, Turkish-like
// message texts of a given size, and message payloads with the issue's mix.
//
// Words are made of Turkish syllables (with ç, ğ, ı, ö, ş, ü). Ordinary
// words and bad words are kept apart: no bad word occurs inside any
// ordinary word or URL piece, in any of the lower-cased forms a text can
// hold, so exactly the messages given a bad word are hits.

// mulberry32: a small seeded generator, identical on every run.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (n) => Math.floor(next() * n);
  next.pick = (arr) => arr[Math.floor(next() * arr.length)];
  return next;
}

const CONSONANTS = [...'bcçdfgğhjklmnprsştvyz'];
const VOWELS = [...'aeıioöuü'];
const URL_PIECES = ['https', 'http', 'www', 'com', 'tr', 'org', 'net', 'png', 'jpg', 'cdn', 'media', 'attachments'];

function syllable(r) {
  const shape = r.int(3);
  const c1 = r.pick(CONSONANTS);
  const v = r.pick(VOWELS);
  if (shape === 0) return c1 + v;
  if (shape === 1) return c1 + v + r.pick(CONSONANTS);
  return v + r.pick(CONSONANTS);
}

function word(r, minSyl, maxSyl) {
  const n = minSyl + r.int(maxSyl - minSyl + 1);
  let w = '';
  for (let i = 0; i < n; i++) w += syllable(r);
  return w;
}

// The simple lower-case mapping, as both bots apply it (İ and I become i).
export function simpleLower(s) {
  if (/[\u0130\u03a3]/.test(s)) s = s.replace(/\u0130/g, 'i').replace(/\u03a3/g, '\u03c3');
  return s.toLowerCase();
}

// Turkish capitalisation of the first letter (i -> İ, ı -> I).
function capitalize(w) {
  const c = w[0];
  const up = c === 'i' ? 'İ' : c === 'ı' ? 'I' : c.toUpperCase();
  return up + w.slice(1);
}

// What a bad-word list key is under the table's utf8mb4_unicode_ci UNIQUE
// index (accents and case ignored), so that the list inserts without loss.
function collationKey(w) {
  return w.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

// Ordinary words (1 to 3 syllables) and `count` bad words (3 or 4
// syllables) that occur in no lower-cased form of an ordinary word or URL
// piece.
export function makeWords(seed, count, vocabularySize = 3000) {
  const r = rng(seed);
  const vocab = new Set();
  while (vocab.size < vocabularySize) vocab.add(word(r, 1, 3));
  const vocabulary = [...vocab];
  // Every substring of every lower-cased form a text can show.
  const forms = new Set(URL_PIECES);
  for (const w of vocabulary) {
    forms.add(w);
    forms.add(simpleLower(capitalize(w)));
  }
  const pieces = new Set();
  for (const f of forms) {
    for (let i = 0; i < f.length; i++) {
      for (let j = i + 1; j <= f.length; j++) pieces.add(f.slice(i, j));
    }
  }
  const bad = [];
  const keys = new Set();
  while (bad.length < count) {
    const w = word(r, 3, 4);
    const key = collationKey(w);
    if (pieces.has(w) || keys.has(key)) continue;
    keys.add(key);
    bad.push(w);
  }
  return { vocabulary, badWords: bad };
}

// One of the written forms of a bad word that still hits: as stored,
// capitalised, or in capitals when it holds no ı (a capital I lowers to i).
function hitForm(r, w) {
  const k = r.int(3);
  if (k === 1 && w[0] !== 'ı') return capitalize(w);
  if (k === 2 && !w.includes('ı')) return w.replace(/i/g, 'İ').toUpperCase();
  return w;
}

// Text of about `bytes` UTF-8 bytes: sentences of ordinary words; with
// `badWord`, that word (in some written form) somewhere inside it.
export function makeText(r, vocabulary, bytes, badWord) {
  const parts = [];
  let size = 0;
  let sentenceStart = true;
  while (size < bytes) {
    let w = r.pick(vocabulary);
    if (sentenceStart) w = capitalize(w);
    sentenceStart = false;
    const end = r.int(12);
    if (end === 0) {
      w += '. ';
      sentenceStart = true;
    } else if (end === 1) {
      w += ', ';
    } else {
      w += ' ';
    }
    parts.push(w);
    size += Buffer.byteLength(w);
  }
  if (badWord) {
    const form = hitForm(r, badWord);
    const at = r.int(parts.length);
    // Standalone, or glued to the end of an ordinary word.
    parts.splice(at, 0, r.int(2) ? `${form} ` : `${parts[at].trimEnd().replace(/[.,]$/, '')}${form} `);
  }
  return parts.join('').trimEnd();
}

function richExtras(r, vocabulary, authorIds, messageId) {
  const mentions = [];
  while (mentions.length < 3) mentions.push(r.pick(authorIds));
  // One match of the link pattern each: two links stay under the link-spam limit.
  const links = [0, 1].map(() => `https://${r.pick(vocabulary)}.com.tr/${r.pick(vocabulary)}/${r.pick(vocabulary)}`);
  const embeds = links.map((url) => ({
    type: 'article',
    url,
    title: makeText(r, vocabulary, 80),
    description: makeText(r, vocabulary, 400),
    color: 0x2b6cb0,
    provider: { name: r.pick(vocabulary) },
    thumbnail: {
      url: `${url}/kapak.png`,
      proxy_url: `https://media.discordapp.net/external/${messageId}/kapak.png`,
      width: 640, height: 360, flags: 0,
    },
  }));
  const attachments = [0, 1].map((i) => ({
    id: `${messageId.slice(0, -1)}${i}`,
    filename: `${r.pick(vocabulary)}_${i}.png`,
    size: 20_000 + r.int(500_000),
    url: `https://cdn.discordapp.com/attachments/${messageId}/${i}/resim_${i}.png`,
    proxy_url: `https://media.discordapp.net/attachments/${messageId}/${i}/resim_${i}.png`,
    width: 1280, height: 720, content_type: 'image/png',
    placeholder: 'xxgKDQT4eId3eHiAd2d/h2h3eHCFp4g=', placeholder_version: 1,
  }));
  return { mentions, links, embeds, attachments };
}

// `count` MESSAGE_CREATE payloads (JSON texts) built with the fake's own
// messagePayload (so authors become members of its guild), round-robin over
// `authorIds`, in `channelId`:
//   plainBytes   content size of plain messages (default 1000)
//   richRate     share of rich messages: 3 mentions, 2 links with embeds, 2
//                attachments, about 4.6 KB in all (default 0.05)
//   hitRate      share of messages with a bad word (default 0.01); the last
//                message is always one
//   ticketChannelIds, ticketRate  share of messages written in one of these
//                channels instead of `channelId` (default none)
// Returns {texts, ids, hit: Uint8Array, hits, bytes, inTickets} (inTickets:
// the messages in ticket channels that are no hit).
export function makeMessages(fake, { seed, count, vocabulary, badWords, authorIds, channelId,
  plainBytes = 1000, richRate = 0.05, hitRate = 0.01, ticketChannelIds = [], ticketRate = 0 }) {
  const r = rng(seed);
  const hit = new Uint8Array(count);
  const hitCount = Math.max(1, Math.round(count * hitRate));
  hit[count - 1] = 1;
  for (let placed = 1; placed < hitCount;) {
    const i = r.int(count);
    if (!hit[i]) {
      hit[i] = 1;
      placed++;
    }
  }
  const texts = new Array(count);
  const ids = new Array(count);
  let bytes = 0;
  let inTickets = 0;
  for (let i = 0; i < count; i++) {
    const authorId = authorIds[i % authorIds.length];
    // Drawn only when there are ticket channels, so that the other batches
    // stay as they were.
    const inTicket = ticketChannelIds.length > 0 && r() < ticketRate;
    const channel = inTicket ? r.pick(ticketChannelIds) : channelId;
    if (inTicket && !hit[i]) inTickets++;
    const bad = hit[i] ? r.pick(badWords) : null;
    const rich = r() < richRate;
    let d;
    if (rich) {
      const id = snowflake();
      const x = richExtras(r, vocabulary, authorIds, id);
      const content = `${x.mentions.map((m) => `<@${m}>`).join(' ')} ${makeText(r, vocabulary, plainBytes, bad)} ${x.links.join(' ')}`;
      d = fake.messagePayload({ id, authorId, channelId: channel, content, mentions: x.mentions, embeds: x.embeds, attachments: x.attachments });
    } else {
      d = fake.messagePayload({ authorId, channelId: channel, content: makeText(r, vocabulary, plainBytes, bad) });
    }
    texts[i] = JSON.stringify(d);
    ids[i] = d.id;
    bytes += Buffer.byteLength(texts[i]);
  }
  return { texts, ids, hit, hits: hit.reduce((a, b) => a + b, 0), bytes, inTickets };
}
