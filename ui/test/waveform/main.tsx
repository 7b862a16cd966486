// The session waveform's test page: bands and tempo lane, a plain one, and the not-ready texts.
import { createRoot } from 'react-dom/client';
import '../../src/styles.css';
import { CHUNK, type Levels } from '../../src/waveform/columns';
import { prepText } from '../../src/waveform/prepTexts';
import { SessionWaveform } from '../../src/waveform/SessionWaveform';
import { gridNotReadyText } from '../../src/waveform/tempoLane';
import { coarseOf, pyramidOf, sweepFine } from '../standin/qnpk.mjs';

const L = 600;
const fine = sweepFine(L);
const coarse = coarseOf(fine);
const levels: Levels = { fineCount: fine.length, coarse, pyramid: pyramidOf(coarse), fine: new Map(), durationSec: L };
for (let k = 0; k * CHUNK < fine.length; k++) levels.fine.set(k, fine.slice(k * CHUNK, (k + 1) * CHUNK));
const n = 400;
const bands = {
  low: Array.from({ length: n }, (_, i) => (i % 100 < 50 ? 1 : 0.1)),
  mid: Array.from({ length: n }, (_, i) => (i % 100 < 50 ? 0.1 : 1)),
  high: Array.from({ length: n }, (_, i) => 0.5 + 0.5 * Math.sin(i / 9)),
};
const grid = {
  // a steady set with one drift upwards, one dip and one misread tempo (dropped)
  tempo_curve: [0, 40, 80, 120, 150, 190, 230, 300, 340, 380, 420, 460, 500, 540].map((t, i) => ({
    t,
    bpm: [124, 124.2, 124.4, 124.6, 126, 126.2, 126.1, 128, 128.3, 128.1, 122, 124, 200, 124.1][i],
  })),
  blocks: { bars32: Array.from({ length: 10 }, (_, i) => 20 + i * 61.9) },
  regions: [{ start: 240, end: 290, state: 'weak' }],
};
const now = Date.now() / 1_000;

createRoot(document.getElementById('root')!).render(
  <main style={{ padding: 24, display: 'grid', gap: 18 }}>
    <SessionWaveform levels={levels} bands={bands} grid={grid} lengthSec={L} width={900} height={90} />
    <SessionWaveform levels={levels} bands={{ low: [0], mid: [0], high: [0] }} grid={null} lengthSec={L} width={900} height={60} gridText={gridNotReadyText({ running: true }, now)} />
    <SessionWaveform
      levels={null}
      bands={null}
      grid={null}
      lengthSec={L}
      width={900}
      height={60}
      prepText={prepText({ deferred_reason: 'after_copy', deferred_until: now + 125 }, now)}
      gridText={gridNotReadyText({ deferral: { deferred_reason: 'after_copy', deferred_until: now + 125 } }, now)}
    />
    <SessionWaveform levels={null} bands={null} grid={null} lengthSec={L} width={900} height={60} prepText={prepText({ deferred_reason: 'disk' }, now)} gridText={gridNotReadyText({ statusError: true }, now)} />
  </main>,
);
