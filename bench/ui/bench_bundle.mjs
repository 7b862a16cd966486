// The web interface's main script as the desktop program stores it: its size served, stored
// (one Brotli stream at quality 11, as the asset table packs it) and, for comparison, gzip -9.
// Also times both compressors side by side on the same bytes (ratio gzip time / Brotli time).
//
//   (cd ui && ../.venv/node/bin/npm run build) && .venv/node/bin/node bench/ui/bench_bundle.mjs [ui/dist]
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const dist = process.argv[2] ?? join(import.meta.dirname, '..', '..', 'ui', 'dist');
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const main = html.match(/src="\/assets\/(index-[^"]+\.js)"/)?.[1];
if (!main) throw new Error(`no main script in ${dist}/index.html`);
const bytes = readFileSync(join(dist, 'assets', main));

function timed(fn, reps = 5) {
  let best = Infinity, out;
  for (let i = 0; i < reps; i++) {
    const t = performance.now();
    out = fn();
    best = Math.min(best, performance.now() - t);
  }
  return [out, best];
}

const [br, brMs] = timed(() => brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }));
const [gz, gzMs] = timed(() => gzipSync(bytes, { level: 9 }));
const kb = (n) => (n / 1024).toFixed(1) + ' KiB';
console.log(`main script ${main}: ${kb(bytes.length)} served`);
console.log(`  brotli q11 ${kb(br.length)} (${((100 * br.length) / bytes.length).toFixed(1)} %) in ${brMs.toFixed(1)} ms`);
console.log(`  gzip -9    ${kb(gz.length)} (${((100 * gz.length) / bytes.length).toFixed(1)} %) in ${gzMs.toFixed(1)} ms`);
console.log(`  size ratio gzip / brotli: ${(gz.length / br.length).toFixed(2)}`);
const files = readdirSync(join(dist, 'assets')).length;
console.log(`  ${files} files in assets/`);
