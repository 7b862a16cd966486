// The page's own source files, for the tests that read the whole source for a rule.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';

export const SRC = join(__dirname, '..', 'src');

function walk(dir: string, ext: RegExp): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return walk(p, ext);
    return ext.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [p] : [];
  });
}

/**
 * Every file under src/ whose name matches `ext` (TypeScript by default) but the tests, as paths
 * relative to it ("kit/listen.ts").
 */
export function pageSources(ext: RegExp = /\.tsx?$/): string[] {
  return walk(SRC, ext).map((p) => relative(SRC, p));
}

/**
 * Each line of the page's sources that `rule` matches, as "path:line: text"; `skip` leaves files
 * out by their path, `ext` picks them as `pageSources` does (the style sheets too: /\.(tsx?|css)$/).
 */
export function linesMatching(rule: (line: string) => boolean, o: { skip?: (path: string) => boolean; ext?: RegExp } = {}): string[] {
  return pageSources(o.ext)
    .filter((p) => !o.skip?.(p))
    .flatMap((p) =>
      readFileSync(join(SRC, p), 'utf8')
        .split('\n')
        .flatMap((line, i) => (rule(line) ? [`${p}:${i + 1}: ${line.trim()}`] : [])),
    );
}

/** Each case's line with whether `rule` matches it: equal to `cases` when the rule reads them as they say. */
export function asRuleReads(rule: RegExp, cases: [string, boolean][]): [string, boolean][] {
  return cases.map(([line]) => [line, rule.test(line)]);
}
