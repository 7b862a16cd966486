// What the page's rules know of the programs a child's command line runs, read from its words as
// the Python and shell checkers read them (scripts/lintkit/commands.py) and held to the same tables
// of cases: the wrappers that run another program (nice -n 10, timeout 60, sudo ...; wrappers.json)
// and the programs that walk all through a folder (find, grep -r, ls -R, du, a recursive copy,
// chmod -R, tar when it makes an archive; walked.json). The page's rules (kit/checkout and
// kit/waits in plugin.js) hand them a child's words as they read them on the syntax tree: null for
// one that is not a constant.

import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const TABLE = JSON.parse(readFileSync(new URL('../../scripts/lintkit/walked.json', import.meta.url), 'utf8'));
const WRAPPERS = JSON.parse(readFileSync(new URL('../../scripts/lintkit/wrappers.json', import.meta.url), 'utf8'));
const NUMBER = new RegExp(`^(?:${WRAPPERS.number})$`);

/** For each wrapper, a way it is commonly written before the program it runs. */
export const WRAPPER_EXAMPLES = new Map(Object.entries(WRAPPERS.examples));

/** The wrappers table's rows: [wrapper, words after its name, how many of them are its own]. */
export const WRAPPER_CASES = WRAPPERS.cases;

/**
 * How many of `words` (those after the wrapper's name `name`) are the wrapper's own: its options
 * and their values, env's and sudo's assignments, the bare number some take (a timeout's
 * duration, a priority, a processor list) and the file flock locks. 0 for a name that is no
 * wrapper. A word that is not a constant ends the wrapper's own, unless an option takes it.
 * @param {string} name
 * @param {(string | null)[]} words
 * @returns {number}
 */
export function wrapperWords(name, words) {
  if (!Object.hasOwn(WRAPPERS.takes, name)) return 0;
  const takes = WRAPPERS.takes[name];
  let k = 0;
  while (k < words.length) {
    const w = words[k];
    if (w !== null && takes.includes(w)) k += 2;
    else if (w !== null && (w.startsWith('-') || (w.includes('=') && (name === 'env' || name === 'sudo'))
                            || (WRAPPERS.bare_numbers.includes(name) && NUMBER.test(w)))) k += 1;
    else break;
  }
  if (name === 'flock' && k < words.length) k += 1; // the file or folder it locks
  return Math.min(k, words.length);
}

/**
 * Where the program a command line runs stands among its words (the first being a program's
 * path or name), past the wrappers before it and their own words; a wrapper that runs nothing
 * is the program.
 * @param {(string | null)[]} words
 * @returns {number}
 */
export function programAt(words) {
  let k = 0;
  while (words[k] !== null && words[k] !== undefined) {
    const name = basename(words[k]);
    if (!Object.hasOwn(WRAPPERS.takes, name)) break;
    const next = k + 1 + wrapperWords(name, words.slice(k + 1));
    if (next >= words.length) break; // (a wrapper alone is the program)
    k = next;
  }
  return k;
}

/** For each program `walked` knows, a way it is commonly written to walk a folder ('{}' stands for it). */
export const WALK_EXAMPLES = new Map(Object.entries(TABLE.examples));

/** The table's rows: [program, words, the indexes of the words that name a folder it walks]. */
export const WALKED_COMMANDS = TABLE.commands;

/** Where a command's operands stand among its words: not an option, nor an option's value. */
function operands(words, valued = []) {
  const out = [];
  let skip = false;
  let ended = false;
  words.forEach((w, k) => {
    if (skip) skip = false;
    else if (ended || w === null || !w.startsWith('-') || w === '-') out.push(k);
    else if (w === '--') ended = true;
    else if (valued.includes(w)) skip = true;
  });
  return out;
}

/** Whether one of a command's options is set: a short one alone or in a cluster (-rn), or a long one. */
function flagged(words, short, long) {
  const cluster = new RegExp(`^-[a-zA-Z]*[${short}][a-zA-Z]*$`);
  return words.some((w) => w !== null && (long.includes(w) || cluster.test(w)));
}

/**
 * Which of `words` (those after the program's name `name`; null for one that is not a constant)
 * name a folder the program walks all through: find's starting points, grep -r's and ls -R's,
 * du's, a recursive copy's or chmod's, tar's folder when it makes an archive. None for another
 * program or use.
 * @param {string} name
 * @param {(string | null)[]} words
 * @returns {number[]}
 */
export function walked(name, words) {
  if (name === 'find') {
    let k = 0;
    while (k < words.length && words[k] !== null && /^(-[HLP]|-D|-O\d*)$/.test(words[k])) k += words[k] === '-D' ? 2 : 1;
    const starts = [];
    while (k < words.length && !/^[-(!]/.test(words[k] ?? '')) {
      starts.push(k);
      k += 1;
    }
    return starts;
  }
  if (['grep', 'egrep', 'fgrep', 'rg'].includes(name) && (name === 'rg' || flagged(words, 'rR', ['--recursive', '--dereference-recursive']))) {
    const found = operands(words, ['-e', '-f', '-m', '-A', '-B', '-C', '--include', '--exclude', '--exclude-dir', '-g', '-t']);
    return words.some((w) => w === '-e' || w === '-f') ? found : found.slice(1);
  }
  if (name === 'ls' && flagged(words, 'R', ['--recursive'])) return operands(words);
  if (name === 'du') return operands(words, ['-d', '--max-depth', '-B', '--exclude']);
  if (['cp', 'rsync', 'scp'].includes(name) && flagged(words, 'rRa', ['--recursive', '--archive'])) {
    const found = operands(words, ['-t', '--target-directory', '-e', '--exclude', '--include']);
    // (the copy's folder is its last operand, unless an option names it)
    const targeted = words.some((w) => w === '-t' || w === '--target-directory' || (w ?? '').startsWith('--target-directory='));
    return targeted ? found : found.slice(0, -1);
  }
  if (['chmod', 'chown', 'chgrp'].includes(name) && flagged(words, 'R', ['--recursive'])) return operands(words).slice(1);
  if (name === 'tar' || name === 'bsdtar') {
    // (its mode: in a cluster of options, or its first word without a dash)
    const modes = words.filter((w, k) => w && (w.startsWith('-') || k === 0));
    if (!modes.some((w) => ['--create', '--append'].includes(w) || (!w.startsWith('--') && /[cr]/.test(w.replace(/^-+/, ''))))) return [];
    const out = [];
    let skip = false;
    words.forEach((w, k) => {
      const cluster = w !== null && w.length > 1 && ((w.startsWith('-') && !w.startsWith('--')) || (k === 0 && !w.startsWith('-')));
      if (skip) {
        skip = false;
      } else if (w === '-C' || w === '--directory') {
        if (k + 1 < words.length) out.push(k + 1);
        skip = true;
      } else if (['-f', '--file', '-T', '-X', '--files-from', '--exclude-from'].includes(w) || (cluster && w.endsWith('f'))) {
        skip = true;  // the archive, or a list of names
      } else if (!cluster && (w === null || !w.startsWith('-')) && w !== '.') {
        out.push(k);
      }
    });
    return out;
  }
  return [];
}
