// ffmpeg's filter graphs read for a generator that takes its seed from the clock: the same reading
// as the Python checker's (scripts/lintkit/seeded.py), held to the same table of cases
// (scripts/lintkit/seeded_graphs.json). The page's rule (kit/seeded in plugin.js) hands it the
// words it reads on the syntax tree: an array's elements, a call's arguments, a command line
// written as one text.

import { readFileSync } from 'node:fs';

// ffmpeg's filters whose output a seed decides, each with the option names that set it and the
// option and value that make it random (null when it always is), and ffmpeg's options whose value
// is a filter graph: the shared table's, which the Python checker reads too.
const TABLE = JSON.parse(readFileSync(new URL('../../scripts/lintkit/seeded_graphs.json', import.meta.url), 'utf8'));

/** ffmpeg's generators that take their seed from the clock: name -> [seed options, [option, value] that makes it random, or null]. */
export const GENERATORS = new Map(Object.entries(TABLE.generators));

/** ffmpeg's options whose value is a filter graph. */
export const GRAPH_OPTIONS = new Set(TABLE.graph_options);

/**
 * What gives a value that changes at every run on the page's platform (the clock, the process,
 * the system's random source), as the member and the interface or Node module that declares it
 * ('DateConstructor.now', 'Process.pid', 'crypto.randomInt'; 'new Date' for the date made with no
 * argument): a seed taken from one is none. The shared table's, beside the other languages'.
 */
export const RUN_SOURCES = new Set(TABLE.run_sources.page);

// One filter of a graph: its name (an instance name after '@' aside), then its options after '='.
const FILTER = /(?:^|(?<=[,;\]\s]))([a-z0-9_]+)(?:@[\p{L}\p{N}_]+)?(?:=((?:\\.|'[^']*'|[^,;\[])*))?/gu;

/** Python's str.strip(chars): `text` without the characters of `chars` at either end. */
function strip(text, chars) {
  let a = 0;
  let b = text.length;
  while (a < b && chars.includes(text[a])) a += 1;
  while (b > a && chars.includes(text[b - 1])) b -= 1;
  return text.slice(a, b);
}

/** The first of ffmpeg's seeded generators in the filter graph `graph` that is given no seed (so takes one from the clock), or null. */
export function unseededGenerator(graph) {
  for (const m of graph.matchAll(FILTER)) {
    const [, name, options = ''] = m;
    if (!GENERATORS.has(name)) continue;
    const [seeds, randomly] = GENERATORS.get(name);
    const given = new Map();
    for (const part of options.split(/(?<!\\):/)) {
      const eq = part.indexOf('=');
      if (eq >= 0) given.set(part.slice(0, eq).trim(), strip(part.slice(eq + 1).trim(), "'"));
    }
    if (randomly && given.get(randomly[0]) !== randomly[1]) continue;
    if (!seeds.some((s) => given.has(s))) return name;
  }
  return null;
}

/**
 * [index, graph] of each filter graph in a command's words (null for a word not known as a text):
 * the word after `-i` once `-f lavfi` has been given, and the word after a graph option.
 */
export function* graphsInWords(words) {
  let lavfi = false;
  for (let k = 0; k < words.length; k += 1) {
    const w = words[k];
    if (w === null || k + 1 >= words.length) continue;
    const after = words[k + 1];
    if (w === '-f') lavfi = after === 'lavfi';
    else if (((w === '-i' && lavfi) || GRAPH_OPTIONS.has(w)) && after !== null) yield [k + 1, after];
  }
}

/** A command line's words as a POSIX shell splits them (Python's shlex.split); throws where a quote or an escape is left open. */
export function shellWords(text) {
  const words = [];
  let word = null;
  let i = 0;
  const open = () => { throw new Error(`an open quote or escape in ${text}`); };
  while (i < text.length) {
    const c = text[i];
    if (' \t\r\n'.includes(c)) {
      if (word !== null) words.push(word);
      word = null;
      i += 1;
      continue;
    }
    word ??= '';
    if (c === '\\') {
      if (i + 1 >= text.length) open();
      word += text[i + 1];
      i += 2;
    } else if (c === "'") {
      const end = text.indexOf("'", i + 1);
      if (end < 0) open();
      word += text.slice(i + 1, end);
      i = end + 1;
    } else if (c === '"') {
      for (i += 1; ; ) {
        if (i >= text.length) open();
        const d = text[i];
        if (d === '"') { i += 1; break; }
        if (d === '\\') {
          if (i + 1 >= text.length) open();
          const e = text[i + 1];
          word += e === '\\' || e === '"' ? e : d + e;
          i += 2;
        } else {
          word += d;
          i += 1;
        }
      }
    } else {
      word += c;
      i += 1;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

/** The filter graphs of a command line written as one text (a shell command, a format string): its words as the shell splits them. */
export function* graphsInText(text) {
  if (!text.includes('lavfi') && ![...GRAPH_OPTIONS].some((o) => text.includes(o))) return;
  let words;
  try {
    words = shellWords(text);
  } catch {
    words = text.split(/\s+/).filter(Boolean);
  }
  for (const [, graph] of graphsInWords(words)) yield graph;
}

/**
 * [index, generator] of each word of a command whose graph has a generator without a seed; a
 * word that is itself a whole command line is read as one too.
 */
export function* unseededInWords(words) {
  for (const [k, graph] of graphsInWords(words)) {
    const name = unseededGenerator(graph);
    if (name) yield [k, name];
  }
  for (const [k, w] of words.entries()) {
    if (w === null || !w.includes(' ')) continue;
    for (const graph of graphsInText(w)) {
      const name = unseededGenerator(graph);
      if (name) yield [k, name];
    }
  }
}
