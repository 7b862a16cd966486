// Waveform column values for a 2-hour clip (14.4 million fine values, every fine chunk loaded):
// the store's fill through the pyramid against a plain scan of every fine value under each
// column (the Part's definition written out), side by side on the same windows. Each side's
// best of several rounds; the results are compared value for value first.
//
//   .venv/node/bin/node bench/ui/bench_peaks.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const ui = join(import.meta.dirname, '..', '..', 'ui');
const require = createRequire(join(ui, 'package.json'));
const esbuild = require('esbuild');
const out = mkdtempSync(join(tmpdir(), 'ruxo-peaks-'));
try {
  await esbuild.build({ entryPoints: [join(ui, 'src/waveform/columns.ts')], bundle: true, format: 'esm', outfile: join(out, 'columns.mjs'), logLevel: 'error' });
  const { fillColumns, CHUNK } = await import(pathToFileURL(join(out, 'columns.mjs')).href);
  const { coarseOf, pyramidOf, fixtureFine } = await import(pathToFileURL(join(ui, 'test/standin/qnpk.mjs')).href);

  const fine = fixtureFine(14_400_000);
  const coarse = coarseOf(fine);
  const levels = { fineCount: fine.length, coarse, pyramid: pyramidOf(coarse), fine: new Map(), durationSec: 7_200 };
  for (let k = 0; k * CHUNK < fine.length; k++) levels.fine.set(k, fine.slice(k * CHUNK, (k + 1) * CHUNK));

  function plain(outArr, t0, spc) {
    for (let i = 0; i < outArr.length; i++) {
      const s = t0 + i * spc;
      const a = Math.max(0, Math.floor(s * 2000));
      const b = Math.min(fine.length, Math.ceil((s + spc) * 2000));
      let m = 0;
      for (let j = a; j < b; j++) if (fine[j] > m) m = fine[j];
      outArr[i] = m / 255;
    }
  }
  const best = (fn, reps) => {
    let t = Infinity;
    for (let r = 0; r < reps; r++) {
      const s = performance.now();
      fn();
      t = Math.min(t, performance.now() - s);
    }
    return t;
  };
  const cols = 2_640; // a 1,320 px lane at a pixel ratio of 2
  const windows = [
    ['whole 2 h (zoom 1)', 0, 7_200 / cols],
    ['12 min (zoom 10)', 3_000, 720 / cols],
    ['6.6 s (fine)', 3_600, 6.6 / cols],
  ];
  for (const [name, t0, spc] of windows) {
    const a = new Float32Array(cols);
    const b = new Float32Array(cols);
    fillColumns(levels, a, t0, spc, 0);
    plain(b, t0, spc);
    if (a.some((v, i) => v !== b[i])) throw new Error(`${name}: the two sides differ`);
    const reps = spc > 1 ? 5 : 30;
    const ours = best(() => fillColumns(levels, a, t0, spc, 0), reps);
    const peer = best(() => plain(b, t0, spc), reps);
    console.log(`${name.padEnd(20)} ours ${ours.toFixed(2).padStart(8)} ms   plain scan ${peer.toFixed(2).padStart(8)} ms   ratio ${(peer / ours).toFixed(1)}x`);
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
