// "Trim sample <name>": the sample's source context with its waveform, start and end handles,
// the selection played from the extend preview (each preview's object URL is revoked when the
// next one comes and when the dialog closes) and the saved extension.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { backendFetch, fetchElsewhere } from '../../../api/backend';
import { crowdSampleExtendPreviewInit, crowdSampleExtendPreviewPath, type ProjectDocument } from '../../../api/client';
import { Dialog } from '../../../kit/Dialog';
import { isTextField } from '../../../kit/dom';
import { auditionFile } from './audition';
import { trimResultText } from './remove-music';
import { handleLabel, TRIM_HINT, trimKey, trimTitle } from './trim';
import { round6, type LibrarySample } from './types';
import type { CrowdView } from './useCrowd';
import { busyControl } from '../../../kit/busy';

export const LOAD_FAILED_TEXT = "Couldn't load the source clip. Connect its drive, then try again.";
export const NO_SOURCE_TEXT = 'Saved before source tracking. Re-save it from a scan to make it trimmable.';
export const NO_TRIM_TEXT = 'Saved before trimming was available. Save it again from a scan to trim it.';
export const WAVEFORM_FAILED_TEXT = 'Waveform unavailable. You can still trim by ear. ';
const MIN_LEN = 0.1;
const COLUMNS = 480;

interface Context {
  trimmable?: boolean;
  reason?: string;
  context_start_sec: number;
  context_end_sec: number;
  start_sec: number;
  end_sec: number;
  source_url?: string;
}

/** Peak per column of a decoded channel. */
function columnPeaks(data: Float32Array, columns: number): number[] {
  const out: number[] = [];
  const per = Math.max(1, Math.floor(data.length / columns));
  for (let c = 0; c < columns; c++) {
    let m = 0;
    for (let i = c * per; i < Math.min(data.length, (c + 1) * per); i++) m = Math.max(m, Math.abs(data[i]));
    out.push(m);
  }
  return out;
}

export function TrimDialog({ sample, doc, crowd: c, onClose, onSaved }: { sample: LibrarySample; doc: ProjectDocument; crowd: CrowdView; onClose: () => void; onSaved: (s: LibrarySample, text: string) => void }) {
  const inst = sample.origin_project === doc.name && doc.project_instance ? { project_instance: doc.project_instance } : undefined;
  const [ctx, setCtx] = useState<Context | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [peaks, setPeaks] = useState<number[] | null>(null);
  const [wave, setWave] = useState<'drawing' | 'failed' | 'ready'>('drawing');
  const [sel, setSel] = useState<{ start: number; end: number } | null>(null);
  const [preview, setPreview] = useState<'idle' | 'preparing'>('idle');
  const [msg, setMsg] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const objectUrl = useRef<string | null>(null);
  const bar = useRef<HTMLDivElement>(null);

  const revoke = () => {
    if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
    objectUrl.current = null;
  };
  useEffect(() => revoke, []);

  // the context's waveform, drawn as the context arrives and again from the retry button
  const drawWave = async (from: Context) => {
    if (!from.source_url) return setWave('failed');
    setWave('drawing');
    try {
      const r = await (from.source_url.startsWith('/') ? backendFetch(from.source_url) : fetchElsewhere(from.source_url));
      if (!r.ok) throw new Error(String(r.status));
      const audio = new OfflineAudioContext(1, 1, 48_000);
      const buf = await audio.decodeAudioData(await r.arrayBuffer());
      setPeaks(columnPeaks(buf.getChannelData(0), COLUMNS));
      setWave('ready');
    } catch {
      setWave('failed');
    }
  };

  useEffect(() => {
    let live = true;
    c.api
      .getCrowdSampleTrimContext(sample.id, inst)
      .then((r) => {
        if (!live) return;
        const x = r as Context;
        setCtx(x);
        if (x.trimmable !== false) {
          setSel({ start: x.start_sec, end: x.end_sec });
          void drawWave(x);
        }
      })
      .catch(() => live && setLoadError(LOAD_FAILED_TEXT));
    return () => {
      live = false;
    };
  }, [sample.id]); // eslint-disable-line react-hooks/exhaustive-deps -- read once per sample, not for each new object of the same sample

  const lo = ctx?.context_start_sec ?? 0;
  const hi = ctx?.context_end_sec ?? 1;
  const span = Math.max(1e-6, hi - lo);
  const pct = (t: number) => `${((t - lo) / span) * 100}%`;
  const move = (which: 'start' | 'end', t: number) =>
    setSel((s) => {
      if (!s) return s;
      return which === 'start' ? { ...s, start: round6(Math.max(lo, Math.min(s.end - MIN_LEN, t))) } : { ...s, end: round6(Math.min(hi, Math.max(s.start + MIN_LEN, t))) };
    });
  const ext = () => (ctx && sel ? { pre: round6(ctx.start_sec - sel.start), post: round6(sel.end - ctx.end_sec) } : { pre: 0, post: 0 });

  const playSelection = async () => {
    const { pre, post } = ext();
    setPreview('preparing');
    setMsg(null);
    let blob: Blob;
    try {
      const r = await backendFetch(crowdSampleExtendPreviewPath(sample.id, pre, post), crowdSampleExtendPreviewInit(inst));
      if (!r.ok) throw new Error(String(r.status));
      blob = await r.blob();
    } catch {
      setPreview('idle');
      setMsg("Couldn't cut the preview.");
      return;
    }
    revoke();
    objectUrl.current = URL.createObjectURL(blob);
    setPreview('idle');
    try {
      await auditionFile(c.model.slot, c.model.audioElement(), objectUrl.current);
    } catch {
      setMsg("Couldn't play the selection.");
    }
  };

  const save = async () => {
    const { pre, post } = ext();
    setSaving(true);
    setMsg(null);
    try {
      const r = (await c.api.extendCrowdSample(sample.id, pre, post, inst)) as LibrarySample;
      const text = trimResultText(r);
      setMsg(text);
      onSaved(r, text);
    } catch {
      setMsg("Couldn't save this trim. Try again.");
    } finally {
      setSaving(false);
    }
  };

  const handle = (which: 'start' | 'end') => {
    const t = sel ? sel[which] : 0;
    const label = handleLabel(which === 'start' ? 'Start' : 'End', t - lo);
    return (
      <div
        role="slider"
        tabIndex={0}
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={round6(span)}
        aria-valuenow={round6(t - lo)}
        className={`trim-handle ${which}`}
        style={{ left: pct(t) }}
        title={label}
        onKeyDown={(e: KeyboardEvent) => {
          const next = trimKey(e.key, e.shiftKey, t, lo, hi);
          if (next === null) return;
          e.preventDefault();
          e.stopPropagation();
          move(which, next);
        }}
        onPointerDown={(e: PointerEvent) => (e.currentTarget as Element).setPointerCapture?.(e.pointerId)}
        onPointerMove={(e: PointerEvent) => {
          if (!(e.currentTarget as Element).hasPointerCapture?.(e.pointerId) || !bar.current) return;
          const r = bar.current.getBoundingClientRect();
          move(which, lo + ((e.clientX - r.left) / r.width) * span);
        }}
      />
    );
  };

  return (
    <Dialog
      title={trimTitle(sample.name)}
      onClose={onClose}
      className="crowd-trim"
      onKeyDown={(e) => {
        if (e.key === ' ' && !isTextField(e.target as Element) && !(e.target instanceof HTMLButtonElement)) {
          e.preventDefault();
          void playSelection();
        }
      }}
    >
      {!ctx && !loadError && <p>Loading the source clip…</p>}
      {loadError && <p className="crowd-warn">{loadError}</p>}
      {ctx?.trimmable === false && <p>{ctx.reason === 'no_trim' ? NO_TRIM_TEXT : NO_SOURCE_TEXT}</p>}
      {ctx && sel && (
        <>
          <div className="trim-wave" ref={bar}>
            {wave === 'drawing' && <span className="trim-wave-note">Drawing the waveform…</span>}
            {wave === 'failed' && (
              <span className="trim-wave-note">
                {WAVEFORM_FAILED_TEXT}
                <button type="button" className="link" onClick={() => ctx && void drawWave(ctx)}>
                  Retry waveform
                </button>
              </span>
            )}
            {wave === 'ready' && peaks && (
              <svg viewBox={`0 0 ${peaks.length} 2`} preserveAspectRatio="none" aria-hidden="true">
                <path d={peaks.map((p, i) => `M${i + 0.5},${1 - p}V${1 + p}`).join('')} stroke="#8fa3c8" strokeWidth={0.8} vectorEffect="non-scaling-stroke" />
              </svg>
            )}
            <span className="trim-sel" style={{ left: pct(sel.start), width: `${((sel.end - sel.start) / span) * 100}%` }} />
            {handle('start')}
            {handle('end')}
          </div>
          <p className="trim-times">
            <span>{handleLabel('Start', sel.start - lo)}</span>
            <span>{handleLabel('End', sel.end - lo)}</span>
          </p>
          <p className="crowd-hint">{TRIM_HINT}</p>
          <div className="modal-actions">
            <button type="button" {...busyControl(preview === 'preparing')} onClick={() => void playSelection()}>
              {preview === 'preparing' ? 'Preparing preview…' : 'Play selection'}
            </button>
            <button type="button" className="primary" {...busyControl(saving)} onClick={() => void save()}>
              {saving ? 'Saving trim…' : 'Save trim'}
            </button>
          </div>
        </>
      )}
      {msg && (
        <p className="crowd-result" role="status">
          {msg}
        </p>
      )}
    </Dialog>
  );
}
