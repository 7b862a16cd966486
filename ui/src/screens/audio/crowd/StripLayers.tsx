// The crowd's layers on the sticky strip: the crowd moments of the last scan (light blue), the
// boosts as their envelope shapes (orange; the part a neighbour cuts away is dimmed) and a tick
// on each drop without a boost that places one with a click.
import type { MixDocStore } from '../../../mixdoc/store';
import type { MixDocument } from '../../../mixplay/controller';
import type { MixPlayback } from '../../../mixplay/select';
import { formatTime } from '../../../lib/format';
import { boostAtDrop } from './autoboost';
import { boostEnvelope, peakFactor } from './envelope';
import type { Drop } from './types';
import { useCrowd } from './useCrowd';
import type { StripGeometry } from '../strip/StickyStrip';
import { unavailableControl } from '../../../kit/busy';

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

export function CrowdStripLayers(props: { project: string; mix: MixDocument | null; store: MixDocStore; playback: MixPlayback; drops: readonly Drop[]; geometry: StripGeometry }) {
  const { project, mix, store, playback, geometry } = props;
  const c = useCrowd(project, mix, store, playback, props.drops);
  const { beds, spans, state, crowd, model } = c;
  const len = Math.max(1, geometry.lengthSec);
  const pct = (t: number) => `${(t / len) * 100}%`;
  const locked = crowd === null;
  const near = (t: number) => beds.some((b) => Math.abs(b.t_drop_sec - t) < 0.5);
  return (
    <div className="crowd-layers" data-tour="crowd.strip-layers">
      {state.windows.map((w) => (
        <span key={`${w.start_sec}-${w.end_sec}`} className="crowd-moment" style={{ left: pct(w.start_sec), width: pct(w.end_sec - w.start_sec) }} title={`${String(w.kind ?? 'cheer')} ${formatTime(w.start_sec)}`} />
      ))}
      <svg className="crowd-shapes" viewBox={`0 0 ${len} 1`} preserveAspectRatio="none" aria-hidden="true">
        {beds.map((b, i) => {
          const start = b.t_drop_sec - b.pre_sec;
          // each shape with its own peak as full height
          const peak = Math.max(1e-9, peakFactor(b.peak_gain_db));
          const pts = boostEnvelope(b).map(([t, g]) => `${start + t},${1 - (g / peak) * 0.92}`);
          const eff = spans[i];
          const id = `crowd-clip-${i}`;
          return (
            <g key={`${b.t_drop_sec}-${i}`} className={eff.cut ? 'cut' : ''}>
              <clipPath id={id}>
                <rect x={b.t_drop_sec - eff.pre} y={0} width={eff.pre + eff.post} height={1} />
              </clipPath>
              <polygon className="crowd-shape-ghost" points={`${start},1 ${pts.join(' ')} ${b.t_drop_sec + b.post_sec},1`} />
              <polygon className="crowd-shape" clipPath={`url(#${id})`} points={`${start},1 ${pts.join(' ')} ${b.t_drop_sec + b.post_sec},1`} />
            </g>
          );
        })}
      </svg>
      <div className="crowd-boost-hits" data-tour="crowd.timeline">
        {beds.map((b, i) => (
          <button
            key={`${b.t_drop_sec}-${i}`}
            type="button"
            {...unavailableControl(locked)}
            className={`crowd-boost-hit${b.user_touched ? ' yours' : ''}`}
            style={{ left: pct(b.t_drop_sec - spans[i].pre), width: pct(spans[i].pre + spans[i].post) }}
            aria-label={`Boost at ${formatTime(b.t_drop_sec)}`}
            title={`Boost at ${formatTime(b.t_drop_sec)}`}
            aria-haspopup="dialog"
            onPointerDown={stop}
            onClick={() => model.set({ editing: b.t_drop_sec })}
          />
        ))}
      </div>
      {c.drops
        .filter((d) => !near(d.t))
        .map((d) => (
          <button
            key={d.t}
            type="button"
            {...unavailableControl(locked)}
            className="crowd-drop-tick"
            style={{ left: pct(d.t) }}
            aria-label={`Place a boost at ${formatTime(d.t)}`}
            title={`Place a boost at ${formatTime(d.t)}`}
            onPointerDown={stop}
            onClick={() => {
              const b = boostAtDrop(d.t, beds, state.library, state.windows, model.attempt);
              if (b) c.setBeds([...beds, b].sort((x, y) => x.t_drop_sec - y.t_drop_sec));
            }}
          />
        ))}
    </div>
  );
}
