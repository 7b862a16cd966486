// The page's own source files, for the tests that read the whole source for a rule.
import { readdirSync } from 'node:fs';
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
