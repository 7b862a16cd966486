// The page's own source files, for the tests that read the whole source for a rule.
import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';

export const SRC = join(__dirname, '..', 'src');

function walk(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return walk(p);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [p] : [];
  });
}

/** Every TypeScript file under src/ but the tests, as paths relative to it ("kit/listen.ts"). */
export function pageSources(): string[] {
  return walk(SRC).map((p) => relative(SRC, p));
}
