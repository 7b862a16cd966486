// The boost editor: a dialog over the boost's window of the session. The boost drags along
// the session (snapping to a drop within 2 s, Shift drags freely), its ramp-up and tail handles
// drag or step with the arrow keys, sliders shape it, "Audition" plays the mix around it and
// "Remove" takes it away. A drag is one undo step; any edit marks the boost as the user's.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent, type PointerEvent } from 'react';
import { fillColumns, type Levels } from '../../../waveform/columns';
import { drawColumns } from '../../../waveform/draw';
import { ConfirmButton, Dialog } from '../../../kit/Dialog';
import { isTextField } from '../../../kit/dom';
import { formatTime } from '../../../lib/format';
import type { MixDocStore } from '../../../mixdoc/store';
import { ShownPosition } from '../../../mixplay/shownPosition';
import { boostAuditionPlan } from './audition';
import { chainText, CHAIN_TOOLTIP, sampleChain } from './chain';
import { BUILDUP_HINT, clampGamma, clampPeak, clampSpan, clampSustain, dragHint, editBoost, keyStep, rampLabel, REMOVE_CONFIRM_TEXT, SAVE_FAILED_TEXT, snapToDrop, tailLabel } from './editor';
import { boostEnvelope, peakFactor } from './envelope';
import { crowdOf } from './model';
import { NOT_IN_LIBRARY_TEXT } from './notes';
import { shuffleOne } from './shuffle';
import { libraryId, USER_PREFIX, type Boost } from './types';
import type { CrowdView } from './useCrowd';

/** an arrow key on the audition's position moves it this far */
const AUDITION_STEP_SEC = 0.1;
/** seconds shown either side of the drop the editor opened on */
const HALF_WINDOW = 35;

const same = (a: Boost, b: Boost) => a.t_drop_sec === b.t_drop_sec && a.sample_id === b.sample_id;

/** The session waveform under the editor's window. */
function WindowWave({ levels, from, seconds }: { levels: Levels | null; from: number; seconds: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext('2d');
    if (!c || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.max(1, Math.round(c.clientWidth * dpr));
    c.height = Math.max(1, Math.round(c.clientHeight * dpr));
    ctx.clearRect(0, 0, c.width, c.height);
    if (!levels) return;
    const values = new Float32Array(Math.min(c.width, 4096));
    fillColumns(levels, values, from, seconds / values.length, 0);
    drawColumns(ctx, values, c.width, c.height, '#3b4150');
  }, [levels, from, seconds]);
  return <canvas ref={canvas} className="boost-view-wave" aria-hidden="true" />;
}

export function BoostEditor({ crowd: c, store, at, levels, onClose }: { crowd: CrowdView; store: MixDocStore; at: number; levels: Levels | null; onClose: () => void }) {
  const { beds, spans, model, state } = c;
  const i = beds.findIndex((b) => b.t_drop_sec === at);
  const b = i >= 0 ? beds[i] : null;
  // the view stays centred where the editor opened, wherever the boost moves
  const [center] = useState(at);
  const view = useRef<HTMLDivElement>(null);
  const gesture = useRef(false);
  const [edited, setEdited] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [pos, setPos] = useState(() => c.playback.currentTime());
  // the audition's position follows the playback while the editor is open, a moved one at once
  const [shown] = useState(() => new ShownPosition());
  useEffect(() => {
    let f = 0;
    const loop = () => {
      setPos(shown.read(() => c.playback.currentTime()));
      f = requestAnimationFrame(loop);
    };
    f = requestAnimationFrame(loop);
    return () => cancelAnimationFrame(f);
  }, [c.playback, shown]);
  const queue = store.queue;
  const saveFailed = useSyncExternalStore(
    (l) => queue?.subscribe(l) ?? (() => {}),
    () => queue?.lastError != null,
  );
  useEffect(() => {
    if (!b) onClose();
  }, [b, onClose]);
  if (!b) return null;

  const lo = center - HALF_WINDOW;
  const width = 2 * HALF_WINDOW;
  const pct = (t: number) => `${((t - lo) / width) * 100}%`;
  const dropTimes = c.drops.map((d) => d.t);
  const eff = spans[i];

  /** Replaces this boost in the document's newest crowd part. */
  const apply = (patch: Partial<Boost>, opts: { gesture?: boolean } = {}) => {
    const cur = crowdOf(store.get().doc)?.beds ?? [];
    const k = cur.findIndex((x) => same(x, b));
    if (k < 0) return;
    const next = editBoost(cur[k], patch);
    c.setBeds(
      cur.map((x, j) => (j === k ? next : x)),
      { gesture: opts.gesture ?? gesture.current },
    );
    setEdited(true);
    if (next.t_drop_sec !== b.t_drop_sec) model.set({ editing: next.t_drop_sec });
  };
  const begin = () => {
    gesture.current = true;
    store.beginGesture();
  };
  const end = () => {
    if (!gesture.current) return;
    gesture.current = false;
    store.endGesture();
  };
  const secAt = (clientX: number) => {
    const r = view.current!.getBoundingClientRect();
    return lo + ((clientX - r.left) / r.width) * width;
  };

  // dragging the boost, or one of its edges (the element's data-drag says which)
  const kindOf = (e: { currentTarget: EventTarget }) => (e.currentTarget as HTMLElement).dataset.drag as 'body' | 'ramp' | 'tail';
  const drag = {
    onPointerDown: (e: PointerEvent) => {
      e.stopPropagation();
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
      const start = { x: secAt(e.clientX), t: b.t_drop_sec };
      (e.currentTarget as HTMLElement).dataset.grab = JSON.stringify(start);
      begin();
    },
    onPointerMove: (e: PointerEvent) => {
      const grab = (e.currentTarget as HTMLElement).dataset.grab;
      if (!grab || !gesture.current) return;
      const kind = kindOf(e);
      const { x, t } = JSON.parse(grab) as { x: number; t: number };
      const now = secAt(e.clientX);
      if (kind === 'body') {
        const next = snapToDrop(t + (now - x), dropTimes, e.shiftKey);
        if (next !== b.t_drop_sec) apply({ t_drop_sec: next });
      } else if (kind === 'ramp') apply({ pre_sec: clampSpan(Math.round((b.t_drop_sec - now) * 10) / 10) });
      else apply({ post_sec: clampSpan(Math.round((now - b.t_drop_sec) * 10) / 10) });
    },
    onPointerUp: (e: PointerEvent) => {
      delete (e.currentTarget as HTMLElement).dataset.grab;
      end();
    },
    onKeyDown: (e: KeyboardEvent) => {
      const dir = e.key === 'ArrowLeft' ? -1 : e.key === 'ArrowRight' ? 1 : 0;
      if (!dir) return;
      e.preventDefault();
      e.stopPropagation();
      const kind = kindOf(e);
      const step = keyStep(dir, e.shiftKey);
      if (kind === 'body') apply({ t_drop_sec: Math.max(0, Math.round((b.t_drop_sec + step) * 1e6) / 1e6) }, { gesture: false });
      else if (kind === 'ramp') apply({ pre_sec: clampSpan(b.pre_sec - step) }, { gesture: false });
      else apply({ post_sec: clampSpan(b.post_sec + step) }, { gesture: false });
    },
  };

  const env = boostEnvelope(b);
  const start = b.t_drop_sec - b.pre_sec;
  const peak = Math.max(1e-9, peakFactor(b.peak_gain_db));
  const shape = env.map(([t, g]) => `${((start + t - lo) / width) * 1000},${100 - Math.min(1, g / peak) * 90}`).join(' ');
  const plan = boostAuditionPlan(b.t_drop_sec, eff);
  const chain = sampleChain(b.sample_id, state.library, eff.pre + eff.post);
  const chainNote = chainText(chain);
  const inLibrary = state.library.some((s) => s.id === libraryId(b.sample_id));
  const choices = state.library.filter((s) => s.kind !== 'applause');
  const slider = (label: string, value: number, min: number, max: number, step: number, set: (v: number) => Partial<Boost>, hint?: string) => (
    <label className="boost-slider" title={hint}>
      <span>{label}</span>
      <input type="range" aria-label={label} min={min} max={max} step={step} value={value} onPointerDown={begin} onPointerUp={end} onChange={(e) => apply(set(Number(e.target.value)))} />
      <output>{value}</output>
    </label>
  );

  return (
    <Dialog
      title={`Boost at ${formatTime(b.t_drop_sec, { decimals: 1 })}`}
      onClose={() => {
        end();
        onClose();
      }}
      className="boost-editor"
      onKeyDown={(e) => {
        if (e.key === ' ' && !isTextField(e.target as Element) && !(e.target instanceof HTMLButtonElement) && !(e.target instanceof HTMLInputElement)) {
          e.preventDefault();
          void c.auditionOf(b).then(setNote);
        }
      }}
    >
      <p className="crowd-hint">{dragHint(dropTimes.length > 0)}</p>
      <div className="boost-view" ref={view}>
        <WindowWave levels={levels} from={lo} seconds={width} />
        {dropTimes
          .filter((d) => d >= lo && d <= lo + width)
          .map((d) => (
            <span key={d} className="boost-view-drop" style={{ left: pct(d) }} title={`Drop at ${formatTime(d)}`} />
          ))}
        <svg className="boost-view-shape" viewBox="0 0 1000 100" preserveAspectRatio="none" aria-hidden="true">
          <polygon points={`${((start - lo) / width) * 1000},100 ${shape} ${((b.t_drop_sec + b.post_sec - lo) / width) * 1000},100`} />
        </svg>
        {eff.cut && <span className="boost-view-plays" style={{ left: pct(b.t_drop_sec - eff.pre), width: `${((eff.pre + eff.post) / width) * 100}%` }} />}
        <div
          role="slider"
          tabIndex={0}
          aria-label="Boost position"
          aria-valuetext={formatTime(b.t_drop_sec, { decimals: 1 })}
          aria-valuenow={b.t_drop_sec}
          className="boost-view-body"
          style={{ left: pct(start), width: `${((b.pre_sec + b.post_sec) / width) * 100}%` }}
          data-drag="body"
          {...drag}
        />
        <span className="boost-view-mark" style={{ left: pct(b.t_drop_sec) }} />
        {pos >= lo && pos <= lo + width && (
          <div
            role="slider"
            tabIndex={0}
            aria-label="Audition position"
            aria-valuetext={formatTime(pos, { decimals: 1 })}
            aria-valuenow={Math.round(pos * 10) / 10}
            className="boost-view-playhead"
            style={{ left: pct(pos) }}
            onKeyDown={(e: KeyboardEvent) => {
              const dir = e.key === 'ArrowLeft' ? -1 : e.key === 'ArrowRight' ? 1 : 0;
              if (!dir) return;
              e.preventDefault();
              e.stopPropagation();
              const t = Math.max(0, shown.read(() => c.playback.currentTime()) + dir * AUDITION_STEP_SEC);
              shown.choose(t, c.playback.seek(t));
              setPos(t);
            }}
          />
        )}
        <div role="slider" tabIndex={0} aria-label={rampLabel(b.pre_sec)} aria-valuemin={2} aria-valuemax={30} aria-valuenow={b.pre_sec} className="boost-edge ramp" style={{ left: pct(start) }} data-drag="ramp" {...drag} />
        <div role="slider" tabIndex={0} aria-label={tailLabel(b.post_sec)} aria-valuemin={2} aria-valuemax={30} aria-valuenow={b.post_sec} className="boost-edge tail" style={{ left: pct(b.t_drop_sec + b.post_sec) }} data-drag="tail" {...drag} />
      </div>
      <div className="boost-axis">
        <span>{formatTime(Math.max(0, lo))}</span>
        <span>{formatTime(lo + width)}</span>
      </div>
      {eff.text && <p className="crowd-warn">{eff.text}</p>}
      <div className="boost-fields">
        <label className="boost-slider">
          <span>Sample</span>
          <select value={libraryId(b.sample_id)} onChange={(e) => apply({ sample_id: USER_PREFIX + e.target.value }, { gesture: false })}>
            {!inLibrary && <option value={libraryId(b.sample_id)}>{libraryId(b.sample_id)}</option>}
            {choices.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            onClick={() => {
              const next = shuffleOne(b, state.library);
              if (next) apply({ sample_id: next.sample_id }, { gesture: false });
            }}
          >
            Shuffle
          </button>
        </label>
        {!inLibrary && state.libraryLoaded && <p className="crowd-warn">{NOT_IN_LIBRARY_TEXT}</p>}
        {chainNote && (
          <p className="crowd-hint" title={CHAIN_TOOLTIP}>
            {chainNote}
          </p>
        )}
        <div className="boost-slider">
          {slider('Peak (dB)', b.peak_gain_db, -24, 6, 0.5, (v) => ({ peak_gain_db: clampPeak(v) }))}
          <input
            className="boost-exact"
            type="number"
            aria-label="Peak gain in dB"
            min={-24}
            max={6}
            step={0.5}
            defaultValue={b.peak_gain_db}
            key={b.peak_gain_db}
            onBlur={(e) => Number.isFinite(e.target.valueAsNumber) && apply({ peak_gain_db: clampPeak(e.target.valueAsNumber) }, { gesture: false })}
            onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
          />
        </div>
        {slider('Build-up', b.buildup_gamma, 1, 4, 0.1, (v) => ({ buildup_gamma: clampGamma(v) }), BUILDUP_HINT)}
        <p className="crowd-hint">{BUILDUP_HINT}</p>
        {slider('Sustain (s)', b.sustain_sec, 0, 6, 0.5, (v) => ({ sustain_sec: clampSustain(v) }))}
        <label className="boost-slider">
          <span>Decay</span>
          <select value={b.decay_shape} onChange={(e) => apply({ decay_shape: e.target.value === 'natural' ? 'natural' : 'linear' }, { gesture: false })}>
            <option value="linear">Linear</option>
            <option value="natural">Natural</option>
          </select>
        </label>
      </div>
      {edited && saveFailed && (
        <p className="crowd-warn" role="alert">
          {SAVE_FAILED_TEXT}
        </p>
      )}
      {note && <p className="crowd-warn">{note}</p>}
      <div className="modal-actions">
        <ConfirmButton
          label="Remove"
          confirmLabel={REMOVE_CONFIRM_TEXT}
          onConfirm={() => {
            const cur = crowdOf(store.get().doc)?.beds ?? [];
            c.setBeds(cur.filter((x) => !same(x, b)));
            onClose();
          }}
        />
        <span className="spacer" />
        <button type="button" title={plan.text} onClick={() => void c.auditionOf(b).then(setNote)}>
          Audition
        </button>
        <button type="button" className="primary" onClick={onClose}>
          Done
        </button>
      </div>
    </Dialog>
  );
}
