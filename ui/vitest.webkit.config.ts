import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { defineConfig } from 'vitest/config';
import e2e from './vitest.e2e.config';

// The end-to-end suites that check looks, focus and keys, run again in the desktop window's
// engine (WebKitGTK through WebKitWebDriver): those that ask their harness for both engines
// (`engines: 'both'`, see test/e2e/harness.ts).
const dir = join(__dirname, 'test', 'e2e');
const both = readdirSync(dir)
  .filter((f) => f.endsWith('.test.ts') && readFileSync(join(dir, f), 'utf8').includes("{ engines: 'both' }"))
  .map((f) => `test/e2e/${f}`);

export default defineConfig({
  test: { ...e2e.test, include: both, env: { RUXO_ENGINE: 'webkit' } },
});
