// Builds one benchmark page (a .tsx entry) as a production IIFE with the web interface's React,
// into a temporary folder: its script, its styles (empty when none) and the remover.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const ui = join(import.meta.dirname, '..', '..', 'ui');
export const requireUi = createRequire(join(ui, 'package.json'));

export async function buildPage(entry) {
  const { build } = await import(requireUi.resolve('vite'));
  const out = mkdtempSync(join(tmpdir(), 'ruxo-bench-'));
  const remove = () => rmSync(out, { recursive: true, force: true });
  try {
    const mod = (name) => join(ui, 'node_modules', name);
    await build({
      root: ui,
      logLevel: 'error',
      configFile: false,
      define: { 'process.env.NODE_ENV': '"production"' },
      resolve: {
        alias: [
          { find: /^react-dom(\/.*)?$/, replacement: mod('react-dom') + '$1' },
          { find: /^react(\/.*)?$/, replacement: mod('react') + '$1' },
        ],
      },
      esbuild: { jsx: 'automatic' },
      build: {
        outDir: out,
        emptyOutDir: true,
        minify: true,
        cssCodeSplit: false,
        lib: { entry, formats: ['iife'], name: 'bench', fileName: () => 'bench.js' },
      },
    });
    const script = readFileSync(join(out, 'bench.js'), 'utf8');
    const cssFile = readdirSync(out).find((f) => f.endsWith('.css'));
    return { script, css: cssFile ? readFileSync(join(out, cssFile), 'utf8') : '' };
  } finally {
    remove();
  }
}
