// The peer's bad-word matchers, one per configuration. Each takes the list
// (already lower-cased as stored) and returns a test of lower-cased content:
//   linear  every word tested with `includes`, in list order (a plain loop)
//   regex   one RegExp of all the words, each escaped, joined with `|`
//   aho     an Aho-Corasick automaton from npm (modern-ahocorasick, its
//           double-array backend, the faster of its two)
// The content is lower-cased with the simple mapping first, as Muhafız does
// (simpleLower); all three give the same answer for every text.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export const MATCHERS = ['linear', 'regex', 'aho'];

// The simple lower-case mapping: JavaScript's toLowerCase is the full one,
// which turns İ into "i̇" (two code points) and Σ at a word's end into ς.
export function simpleLower(s) {
  if (/[\u0130\u03a3]/.test(s)) s = s.replace(/\u0130/g, 'i').replace(/\u03a3/g, '\u03c3');
  return s.toLowerCase();
}

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A test `(loweredContent) => boolean` for `words` with matcher `name`.
export function makeMatcher(name, words) {
  const list = words.filter((w) => w.trim().length > 0); // as Muhafız, blank rows left out
  switch (name) {
    case 'linear':
      return (text) => {
        for (const w of list) {
          if (text.includes(w)) return true;
        }
        return false;
      };
    case 'regex': {
      if (list.length === 0) return () => false;
      const re = new RegExp(list.map(escapeRegExp).join('|'));
      return (text) => re.test(text);
    }
    case 'aho': {
      const mod = require('modern-ahocorasick/fast');
      const AhoCorasick = mod.default || mod;
      const ac = new AhoCorasick(list);
      return (text) => ac.match(text);
    }
    default:
      throw new Error(`unknown matcher ${name} (one of ${MATCHERS.join(', ')})`);
  }
}
