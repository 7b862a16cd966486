// "Reframe picture": the camera's values or the selected cut's own, with the Sharp to caption;
// a slider drag is one undo step. The program picture beside it shows the reframe as the wall would.
import { useLayoutEffect, useRef, useState } from 'react';
import { cutsStillUrl } from '../../../api/client';
import { reframeCss, type ReframeAsk } from '../../../geometry/reframe';
import { SegmentedControl } from '../../../kit/Dialog';
import { unavailableControl } from '../../../kit/busy';
import type { CutsDocStore } from '../model/doc';
import { PLACED_STATUSES, type PlacedClip } from '../model/scope';
import type { Cut, CutsDoc } from '../model/types';
import {
  FIELDS, FIELD_NAMES, GESTURE_HINT, INSPECTOR_TITLE, SCOPE_TITLE, backToCameraText, cameraSharpLimit, effectiveAsk, ownCountText, ownFieldsText,
  resetFieldText, scopeCutText, hasOwn, nextOwn, parseTyped, BEFORE_LABEL, FOLLOWS_CAMERA, NEXT_OWN, PREVIOUS_OWN, RULER_HINT, USE_FOR_CAMERA, LEVEL_HINT, LEVEL_LABEL, LEVEL_UNAVAILABLE, levelRotation, sharpCaption, storedAsk, turnedAspect, zoomCaption, type Field,
} from './reframeModel';

const RANGES: Record<Field, [number, number, number]> = { scale: [100, 300, 100], x: [-100, 100, 0], y: [-100, 100, 0], rotation: [-10, 10, 0] };

/** The clip of a camera that plays at `t`, if any. */
export function clipAt(clips: readonly PlacedClip[], device: string, t: number): PlacedClip | undefined {
  return clips.find((c) => c.device_id === device && PLACED_STATUSES.has(c.status) && c.start_sec <= t && t < c.end_sec);
}

/** The document with one reframe field set (null: back to the camera's value) for the camera or the selected cut. */
export function writeReframe(d: CutsDoc, seqId: string, selected: number, scope: 'camera' | 'cut', field: Field, v: number | null): CutsDoc {
  const seq = d.sequences.find((s) => s.id === seqId);
  const cut = seq?.cuts[selected];
  if (!seq || !cut) return d;
  const device = cut.device_id;
  const camera = d.reframe?.[device];
  if (scope === 'camera') {
    const next = storedAsk({ ...camera, [field]: v ?? RANGES[field][2] });
    return { ...d, reframe: { ...(d.reframe ?? {}), [device]: next } };
  }
  const cuts = seq.cuts.map((c, i) => {
    if (i !== selected) return c;
    const r: Record<string, unknown> = { ...(c.reframe ?? {}), device_id: c.device_id };
    if (v === null) delete r[field];
    else r[field] = storedAsk({ ...camera, [field]: v })[field];
    return { ...c, reframe: r as Cut['reframe'], user_touched: true };
  });
  return { ...d, sequences: d.sequences.map((s) => (s.id === seqId ? { ...s, cuts } : s)) };
}

/** The document with the asked fields set for the camera or the selected cut (the gestures and keys write several). */
export function writeAsk(d: CutsDoc, seqId: string, selected: number, scope: 'camera' | 'cut', ask: Partial<ReframeAsk>): CutsDoc {
  let out = d;
  for (const f of FIELDS) if (typeof ask[f] === 'number') out = writeReframe(out, seqId, selected, scope, f, ask[f]!);
  return out;
}

/** "Use for the whole camera": the cut's own values become the camera's; the cut follows it again. */
export function ownReframeForCamera(d: CutsDoc, seqId: string, selected: number): CutsDoc {
  const seq = d.sequences.find((s) => s.id === seqId);
  const cut = seq?.cuts[selected];
  if (!seq || !cut || !hasOwn(cut)) return d;
  const device = cut.device_id;
  const reframe = { ...(d.reframe ?? {}), [device]: effectiveAsk(d.reframe?.[device], cut) };
  const cuts = seq.cuts.map((c, i) => (i === selected ? { ...c, reframe: null, user_touched: true } : c));
  return { ...d, reframe, sequences: d.sequences.map((s) => (s.id === seqId ? { ...s, cuts } : s)) };
}

export function ReframePanel(p: {
  store: CutsDocStore;
  doc: CutsDoc;
  seqId: string;
  cuts: Cut[];
  selected: number;
  atPlayhead: number;
  clips: PlacedClip[];
  zoomMax: number | undefined;
  scope: 'camera' | 'cut';
  setScope: (s: 'camera' | 'cut') => void;
  level: boolean;
  setLevel: (on: boolean) => void;
  /** the ask a gesture is editing, for the wall's live preview (null when it ends) */
  onLive?: (ask: ReframeAsk | null) => void;
  /** turns the camera's clip under the playhead */
  onTurn?: (degrees: -90 | 90) => void;
  onSelect: (i: number) => void;
  before: boolean;
  setBefore: (on: boolean) => void;
}) {
  const { scope, setScope } = p;
  const cut = p.cuts[p.selected];
  const before = useRef<CutsDoc | null>(null);
  const [typing, setTyping] = useState<{ field: Field; text: string } | null>(null);
  if (!cut) return null;
  const device = cut.device_id;
  const camera = p.doc.reframe?.[device];
  const shown: ReframeAsk = scope === 'camera' ? storedAsk(camera) : effectiveAsk(camera, cut);
  const limit = cameraSharpLimit(p.clips.filter((c) => c.device_id === device));
  const ofDevice = p.cuts.filter((c) => c.device_id === device);
  const own = ofDevice.filter((c) => c.reframe && FIELDS.some((f) => typeof c.reframe?.[f] === 'number')).length;

  const write = (field: Field, v: number | null): CutsDoc => writeReframe(p.store.get().doc ?? p.doc, p.seqId, p.selected, scope, field, v);

  return (
    <aside className="cuts-inspector reframe-panel" aria-label={INSPECTOR_TITLE}>
      <h3>{INSPECTOR_TITLE}</h3>
      <p className="hint">{GESTURE_HINT}</p>
      <SegmentedControl
        label={SCOPE_TITLE}
        value={scope}
        onChange={setScope}
        options={[
          { value: 'camera', label: 'Camera' },
          { value: 'cut', label: 'This cut' },
        ]}
      />
      <p className="hint">{scope === 'cut' ? scopeCutText(p.selected + 1, p.selected === p.atPlayhead) : ownCountText(ofDevice.length, own)}</p>
      {scope === 'cut' && <p className="hint">{ownFieldsText(cut.reframe)}</p>}
      {scope === 'cut' &&
        (hasOwn(cut) ? (
          <button type="button" onClick={() => p.store.edit(ownReframeForCamera(p.store.get().doc ?? p.doc, p.seqId, p.selected))}>
            {USE_FOR_CAMERA}
          </button>
        ) : (
          <p className="hint">{FOLLOWS_CAMERA}</p>
        ))}
      <div role="group" aria-label="Own reframes">
        <button type="button" title={`${PREVIOUS_OWN} (,)`} {...unavailableControl(nextOwn(p.cuts, p.selected, -1) < 0)} onClick={() => p.onSelect(nextOwn(p.cuts, p.selected, -1))}>
          {PREVIOUS_OWN}
        </button>
        <button type="button" title={`${NEXT_OWN} (.)`} {...unavailableControl(nextOwn(p.cuts, p.selected, 1) < 0)} onClick={() => p.onSelect(nextOwn(p.cuts, p.selected, 1))}>
          {NEXT_OWN}
        </button>
        <button type="button" aria-pressed={p.before} title={`${BEFORE_LABEL} (B)`} onClick={() => p.setBefore(!p.before)}>
          {BEFORE_LABEL}
        </button>
      </div>
      {FIELDS.map((f) => {
        const [lo, hi] = RANGES[f];
        const isOwn = scope === 'cut' && typeof cut.reframe?.[f] === 'number';
        return (
          <div key={f} className="reframe-field">
            <label className="cook-slider">
              {FIELD_NAMES[f]}{' '}
              {typing?.field === f ? (
                <input
                  className="ruler-typed"
                  // eslint-disable-next-line jsx-a11y/no-autofocus -- the field appears because the user asked to type the value
                  autoFocus
                  aria-label={`${FIELD_NAMES[f]} value`}
                  value={typing.text}
                  onChange={(e) => setTyping({ field: f, text: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Escape') setTyping(null);
                    if (e.key !== 'Enter') return;
                    e.preventDefault();
                    const v = parseTyped(typing.text);
                    setTyping(null);
                    if (v !== null) p.store.edit(write(f, v));
                  }}
                  onBlur={() => setTyping(null)}
                />
              ) : (
                <button type="button" className="ruler-value" title={RULER_HINT} aria-label={`Type the ${FIELD_NAMES[f]}`} onClick={(e) => (e.preventDefault(), setTyping({ field: f, text: String(Math.round(shown[f] * 10) / 10) }))}>
                  {Math.round(shown[f] * 10) / 10}
                </button>
              )}
              <input
                type="range"
                min={lo}
                max={hi}
                step={f === 'rotation' ? 0.1 : 1}
                aria-label={FIELD_NAMES[f]}
                value={shown[f]}
                onPointerDown={() => (before.current = p.store.get().doc)}
                onPointerUp={() => {
                  if (before.current) p.store.gestureEnd(before.current);
                  before.current = null;
                  p.onLive?.(null);
                }}
                onChange={(e) => {
                  const next = write(f, Number(e.target.value));
                  if (before.current) {
                    p.store.live(next);
                    const c = next.sequences.find((s) => s.id === p.seqId)?.cuts[p.selected];
                    p.onLive?.(scope === 'camera' ? storedAsk(next.reframe?.[device]) : effectiveAsk(next.reframe?.[device], c));
                  } else p.store.edit(next);
                }}
              />
            </label>
            {isOwn ? (
              <button type="button" onClick={() => p.store.edit(write(f, null))}>
                {backToCameraText(f)}
              </button>
            ) : (
              shown[f] !== RANGES[f][2] && (
                <button type="button" onClick={() => p.store.edit(write(f, RANGES[f][2]))}>
                  {resetFieldText(f)}
                </button>
              )
            )}
          </div>
        );
      })}
      <button type="button" aria-pressed={p.level} title={LEVEL_HINT} onClick={() => p.setLevel(!p.level)}>
        {LEVEL_LABEL}
      </button>
      {p.level && <p className="hint">{LEVEL_HINT}</p>}
      {p.onTurn && (
        <div role="group" aria-label="Turn clip">
          <button type="button" onClick={() => p.onTurn?.(-90)}>
            Turn clip −90°
          </button>
          <button type="button" onClick={() => p.onTurn?.(90)}>
            Turn clip +90°
          </button>
        </div>
      )}
      {limit !== null && <p className="reframe-caption">{sharpCaption(limit, shown.scale)}</p>}
      <p className="hint">{zoomCaption(shown.scale, scope, p.zoomMax, scope === 'cut' ? cut.zoom : null)}</p>
    </aside>
  );
}

/** The program picture: the still of the camera at the playhead, reframed with the page's CSS form. */
export function ProgramPicture(p: {
  project: string;
  doc: CutsDoc;
  cut: Cut | undefined;
  clips: PlacedClip[];
  t: number;
  lut: boolean;
  /** the level tool: a line drawn on the picture gives the rotation that makes it level */
  level?: (rotation: (current: number) => number | null) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const start = useRef<{ x: number; y: number } | null>(null);
  const [failed, setFailed] = useState(false);
  // the picture's box for the reframe's CSS, followed while it is drawn
  const [size, setSize] = useState({ width: 640, height: 360 });
  const drawn = !!p.cut;
  useLayoutEffect(() => {
    const el = box.current;
    if (!drawn || !el) return;
    const ro = new ResizeObserver(() => {
      const { width, height } = el.getBoundingClientRect();
      setSize((s) => (s.width === width && s.height === height ? s : { width, height }));
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [drawn]);
  if (!p.cut) return <div className="cuts-program" aria-label="Program" />;
  const clip = clipAt(p.clips, p.cut.device_id, p.t) ?? p.clips.find((c) => c.device_id === p.cut!.device_id);
  const aspect = (clip?.size ? turnedAspect(clip.size, clip.rotation ?? 0) : null) ?? 16 / 9;
  const ask = effectiveAsk(p.doc.reframe?.[p.cut.device_id], p.cut);
  const css = reframeCss(ask, aspect, size);
  const local = clip ? Math.max(0, p.t - clip.start_sec) : 0;
  return (
    <div
      className={p.level ? 'cuts-program leveling' : 'cuts-program'}
      aria-label="Program"
      ref={box}
      onPointerDown={(e) => {
        if (!p.level) return;
        start.current = { x: e.clientX, y: e.clientY };
      }}
      onPointerUp={(e) => {
        const a = start.current;
        start.current = null;
        if (!p.level || !a) return;
        const b = { x: e.clientX, y: e.clientY };
        p.level((current) => levelRotation(current, a, b));
      }}
    >
      {failed && p.level && <p className="hint">{LEVEL_UNAVAILABLE}</p>}
      {clip?.clip_name && (
        <img
          onError={() => setFailed(true)}
          onLoad={() => setFailed(false)}
          draggable={false}
          className="program-picture"
          alt=""
          src={cutsStillUrl(p.project, clip.device_id, clip.clip_name, local, p.lut)}
          style={
            css
              ? { width: css['--rf-w'], height: css['--rf-h'], transform: `translate(-50%, -50%) ${css['--rf-transform']}` }
              : undefined
          }
        />
      )}
    </div>
  );
}
