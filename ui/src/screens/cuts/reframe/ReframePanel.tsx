// "Reframe picture": the camera's values or the selected cut's own, with the Sharp to caption;
// a slider drag is one undo step. The program picture beside it shows the reframe as the wall would.
import { useRef, useState } from 'react';
import { cutsStillUrl } from '../../../api/client';
import { reframeCss, type ReframeAsk } from '../../../geometry/reframe';
import { SegmentedControl } from '../../../kit/Dialog';
import type { CutsDocStore } from '../model/doc';
import { PLACED_STATUSES, type PlacedClip } from '../model/scope';
import type { Cut, CutsDoc } from '../model/types';
import {
  FIELDS, FIELD_NAMES, GESTURE_HINT, INSPECTOR_TITLE, SCOPE_TITLE, backToCameraText, cameraSharpLimit, effectiveAsk, ownCountText, ownFieldsText,
  resetFieldText, scopeCutText, sharpCaption, storedAsk, turnedAspect, zoomCaption, type Field,
} from './reframeModel';

const RANGES: Record<Field, [number, number, number]> = { scale: [100, 300, 100], x: [-100, 100, 0], y: [-100, 100, 0], rotation: [-10, 10, 0] };

/** The clip of a camera that plays at `t`, if any. */
export function clipAt(clips: readonly PlacedClip[], device: string, t: number): PlacedClip | undefined {
  return clips.find((c) => c.device_id === device && PLACED_STATUSES.has(c.status) && c.start_sec <= t && t < c.end_sec);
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
}) {
  const [scope, setScope] = useState<'camera' | 'cut'>('camera');
  const cut = p.cuts[p.selected];
  const before = useRef<CutsDoc | null>(null);
  if (!cut) return null;
  const device = cut.device_id;
  const camera = p.doc.reframe?.[device];
  const shown: ReframeAsk = scope === 'camera' ? storedAsk(camera) : effectiveAsk(camera, cut);
  const limit = cameraSharpLimit(p.clips.filter((c) => c.device_id === device));
  const ofDevice = p.cuts.filter((c) => c.device_id === device);
  const own = ofDevice.filter((c) => c.reframe && FIELDS.some((f) => typeof c.reframe?.[f] === 'number')).length;

  const write = (field: Field, v: number | null): CutsDoc => {
    const d = p.store.get().doc ?? p.doc;
    if (scope === 'camera') {
      const next = storedAsk({ ...d.reframe?.[device], [field]: v ?? RANGES[field][2] });
      return { ...d, reframe: { ...(d.reframe ?? {}), [device]: next } };
    }
    const seq = d.sequences.find((s) => s.id === p.seqId);
    if (!seq) return d;
    const cuts = seq.cuts.map((c, i) => {
      if (i !== p.selected) return c;
      const r: Record<string, unknown> = { ...(c.reframe ?? {}), device_id: c.device_id };
      if (v === null) delete r[field];
      else r[field] = storedAsk({ ...camera, [field]: v })[field];
      return { ...c, reframe: r as Cut['reframe'], user_touched: true };
    });
    return { ...d, sequences: d.sequences.map((s) => (s.id === p.seqId ? { ...s, cuts } : s)) };
  };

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
      {FIELDS.map((f) => {
        const [lo, hi] = RANGES[f];
        const isOwn = scope === 'cut' && typeof cut.reframe?.[f] === 'number';
        return (
          <div key={f} className="reframe-field">
            <label className="cook-slider">
              {FIELD_NAMES[f]} <output>{Math.round(shown[f] * 10) / 10}</output>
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
                }}
                onChange={(e) => {
                  const next = write(f, Number(e.target.value));
                  if (before.current) p.store.live(next);
                  else p.store.edit(next);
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
      {limit !== null && <p className="reframe-caption">{sharpCaption(limit, shown.scale)}</p>}
      <p className="hint">{zoomCaption(shown.scale, scope, p.zoomMax, scope === 'cut' ? cut.zoom : null)}</p>
    </aside>
  );
}

/** The program picture: the still of the camera at the playhead, reframed with the page's CSS form. */
export function ProgramPicture(p: { project: string; doc: CutsDoc; cut: Cut | undefined; clips: PlacedClip[]; t: number; lut: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  if (!p.cut) return <div className="cuts-program" aria-label="Program" />;
  const clip = clipAt(p.clips, p.cut.device_id, p.t) ?? p.clips.find((c) => c.device_id === p.cut!.device_id);
  const aspect = (clip?.size ? turnedAspect(clip.size, clip.rotation ?? 0) : null) ?? 16 / 9;
  const ask = effectiveAsk(p.doc.reframe?.[p.cut.device_id], p.cut);
  const rect = box.current?.getBoundingClientRect();
  const css = reframeCss(ask, aspect, { width: rect?.width ?? 640, height: rect?.height ?? 360 });
  const local = clip ? Math.max(0, p.t - clip.start_sec) : 0;
  return (
    <div className="cuts-program" aria-label="Program" ref={box}>
      {clip?.clip_name && (
        <img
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
