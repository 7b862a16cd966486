// Framing: per camera and per aspect, where the crop window of a vertical or square render
// sits in the camera's picture (fixed, or following the people when Auto is offered). The
// choices live in the cut document's `framing` map and are saved through the project's one cuts
// store, so framing and the Cuts screen never overwrite each other's changes.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { analyzeFraming, framingClipUrl, framingFrame, framingPreview, getCuts, putCuts, type Reply } from '../../api/client';
import { objectUrl, type ObjectUrl } from '../../api/backend';
import { HttpError } from '../../api/http';
import { imageQueue } from '../../api/queue';
import { busyControl } from '../../kit/busy';
import { modalOpen } from '../../kit/layers';
import { JOBS_DONE, type JobsDoneDetail } from '../../live/events';
import type { ProjectDocument } from '../../shell/types';
import { cutsDocStore } from '../cuts/model/doc';
import { camerasOf, placedClipsOf } from '../cuts/model/project';
import type { CutsDoc } from '../cuts/model/types';
import {
  analysisEnded, ARROW_STEP, centreOfRect, clampCentre, cropWindow, FRAMING_ANALYZE_FAILED, FRAMING_HISTORY, FRAMING_LOAD_FAILED, FRAMING_SAVE_FAILED, framingOf,
  parseAspect, pathAt, rectOf, pathMedian, readPath, sourceAspect, statusText, stillRetryWait, withChoice, type AnalysisState, type CropWindow, type FramingChoice,
  type FramingMap, type PathPoint,
} from './framing';
import { useWindowListener } from '../../kit/listen';

export const PREVIEW_POLL_MS = 1_000;
export const CLIP_SLOT_MS = 55_000;

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

interface Preview {
  state: AnalysisState;
  percent: number;
  path: PathPoint[];
}

const PREVIEW_STATES: AnalysisState[] = ['missing', 'analyzing', 'ready', 'no_person', 'cancelled', 'unavailable', 'failed'];

/** One camera's analysis out of a framing preview reply ({cameras: {device: {state, percent, clip_path}}}). */
function previewOf(reply: Reply | null, device: string): Preview | null {
  const c = reply?.cameras?.[device];
  if (!c || typeof c !== 'object') return null;
  const state = PREVIEW_STATES.includes(c.state) ? (c.state as AnalysisState) : 'missing';
  return { state, percent: typeof c.percent === 'number' ? c.percent : 0, path: readPath(c.clip_path) };
}

interface Props {
  name: string;
  doc: ProjectDocument;
  sequence: string;
  aspects: string[];
  autoFeature: boolean;
  footer: ReactNode;
  renderLabel: string;
  renderDisabled: boolean;
  /** a render, its start or another action under way: the Render button keeps the focus and waits */
  renderBusy: boolean;
  busyTooltip?: string;
  onBack: () => void;
  onRender: () => void;
}

export function FramingView(props: Props) {
  const { name, doc, sequence, aspects, autoFeature } = props;
  const store = useMemo(() => cutsDocStore(name, () => ({ get: () => getCuts(name), put: (d) => putCuts(name, d) })), [name]);
  const cuts = useSyncExternalStore(store.subscribe, store.get);
  const [aspect, setAspect] = useState(aspects[0]);
  const [live, setLive] = useState<Record<string, number>>({});
  const [analyzeError, setAnalyzeError] = useState<string | null>(null);
  const [previews, setPreviews] = useState<Record<string, Preview>>({});
  const [askAgain, bumpAskAgain] = useReducer((x: number) => x + 1, 0);
  const history = useRef<FramingMap[]>([]);
  const asked = useRef(new Map<string, string[]>());
  // the analyses that ended without a preview, by device
  const [ended, setEnded] = useState<ReadonlyMap<string, AnalysisState>>(() => new Map());
  const endAnalysis = (device: string, state: AnalysisState) => setEnded((m) => new Map(m).set(device, state));
  const activeAspect = aspects.includes(aspect) ? aspect : aspects[0];

  // the document is read once (the Cuts screen may already hold it)
  useEffect(() => {
    const s = store.get();
    if (!s.doc && !s.loading) void store.load();
  }, [store]);

  const cameras = useMemo(() => camerasOf(doc as Reply), [doc]);
  const clips = useMemo(() => placedClipsOf(doc as Reply), [doc]);
  const target = parseAspect(activeAspect) ?? 9 / 16;
  const framing = framingOf(cuts.doc);

  const change = useCallback(
    (device: string, choice: FramingChoice) => {
      const cur = store.get().doc;
      if (!cur) return;
      const before = framingOf(cur);
      if (JSON.stringify(before[device]?.[activeAspect]) === JSON.stringify(choice)) return;
      history.current.push(before);
      if (history.current.length > FRAMING_HISTORY) history.current.shift();
      store.edit((d: CutsDoc) => ({ ...d, framing: withChoice(framingOf(d), device, activeAspect, choice) }), false);
      void store.flush();
    },
    [store, activeAspect],
  );

  // ⌘Z / Ctrl+Z: the framing before the last change
  useWindowListener('keydown', (e) => {
    if (!(e.metaKey || e.ctrlKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== 'z') return;
    const t = e.target as HTMLElement | null;
    if (t && (t.isContentEditable || (t.tagName === 'INPUT' && !['checkbox', 'radio'].includes((t as HTMLInputElement).type)) || t.tagName === 'TEXTAREA')) return;
    if (modalOpen()) return;
    const prev = history.current.pop();
    if (!prev) return;
    e.preventDefault();
    store.edit((d: CutsDoc) => ({ ...d, framing: prev }), false);
    void store.flush();
  });

  // automatic framing: the preview read once, one analysis for each auto camera it lacks, then
  // the preview read every second while one is missing or under way
  const autoDevices = autoFeature ? cameras.filter((c) => framing[c.id]?.[activeAspect]?.mode === 'auto').map((c) => c.id) : [];
  const autoKey = autoDevices.join('\u0000');
  const [previewFor, setPreviewFor] = useState<string | null>(null);
  const stateOf = (d: string): AnalysisState => ended.get(d) ?? previews[d]?.state ?? 'missing';
  const readPreview = useCallback(() => {
    const aspectRead = activeAspect;
    framingPreview(name, sequence, aspectRead).then(
      (r) => {
        const next: Record<string, Preview> = {};
        for (const c of cameras) {
          const p = previewOf(r, c.id);
          if (p) next[c.id] = p;
        }
        setPreviews(next);
        setPreviewFor(aspectRead);
      },
      () => setAnalyzeError(FRAMING_ANALYZE_FAILED),
    );
  }, [name, sequence, activeAspect, cameras]);
  useEffect(() => {
    if (autoKey && previewFor !== activeAspect) readPreview();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- previewFor is what this read sets: the preview is read once per aspect, not again when it arrives
  }, [autoKey, activeAspect, readPreview]);
  useEffect(() => {
    if (previewFor !== activeAspect) return;
    for (const d of autoDevices) {
      if ((previews[d]?.state ?? 'missing') !== 'missing' || asked.current.has(d)) continue;
      asked.current.set(d, []);
      analyzeFraming(name, { devices: [d], sequence }).then(
        (reply) => {
          const r = (reply ?? {}) as Reply;
          const ids = Array.isArray(r?.job_ids) ? r.job_ids.map(String) : typeof r?.job_id === 'string' ? [r.job_id] : [];
          asked.current.set(d, ids);
          if (!ids.length) endAnalysis(d, 'unavailable');
        },
        () => {
          endAnalysis(d, 'failed');
          setAnalyzeError(FRAMING_ANALYZE_FAILED);
        },
      );
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- autoKey stands for the auto cameras (an array new at each render); endAnalysis only records an ending
  }, [autoKey, name, sequence, askAgain, previewFor, activeAspect, previews]);
  const pending = previewFor === activeAspect && autoDevices.some((d) => !ended.has(d) && ['missing', 'analyzing'].includes(previews[d]?.state ?? 'missing'));
  useEffect(() => {
    if (!pending) return;
    const t = setInterval(readPreview, PREVIEW_POLL_MS);
    return () => clearInterval(t);
  }, [pending, readPreview]);
  useEffect(() => {
    const onDone = (e: Event) => {
      const d = (e as CustomEvent<JobsDoneDetail>).detail;
      if (!d || d.project !== name) return;
      for (const [device, ids] of asked.current) {
        if (!ids.includes(d.id)) continue;
        if (d.state === 'failed') endAnalysis(device, 'failed');
        else if (d.state === 'cancelled') endAnalysis(device, 'cancelled');
        else if (d.state === 'done' && (previews[device]?.state ?? 'missing') === 'missing') endAnalysis(device, 'unavailable');
      }
    };
    window.addEventListener(JOBS_DONE, onDone);
    return () => window.removeEventListener(JOBS_DONE, onDone);
  }, [name, previews]);

  const errors = [cuts.loadError ? FRAMING_LOAD_FAILED : null, cuts.saveError ? FRAMING_SAVE_FAILED : null, analyzeError].filter((e): e is string => !!e);

  return (
    <section className="framing" aria-labelledby="framing-title">
      <h3 id="framing-title">Framing</h3>
      <p className="hint">
        The frame stays where you put it.{autoFeature ? ' Choose Auto on a camera to follow the people in each shot.' : ''}
      </p>
      {aspects.length > 0 && (
        <div className="framing-aspects" role="radiogroup" aria-label="Aspect">
          <span>Aspect</span>
          {aspects.map((a) => (
            <button key={a} type="button" role="radio" aria-checked={a === activeAspect} onClick={() => setAspect(a)}>
              {a}
            </button>
          ))}
        </div>
      )}
      {cuts.doc && (
        <div className="framing-cards">
          {cameras.map((c, i) => {
            const clip = clips.find((k) => k.device_id === c.id);
            const source = sourceAspect(clip?.size, clip?.rotation);
            const win = cropWindow(source, target);
            const choice = framing[c.id]?.[activeAspect];
            const mode = autoFeature && choice?.mode === 'auto' ? 'auto' : 'fixed';
            const preview = previews[c.id];
            const state = stateOf(c.id);
            return (
              <CameraCard
                key={c.id}
                name={name}
                sequence={sequence}
                device={c.id}
                label={c.name}
                keyText={String(i + 1)}
                win={win}
                sourceRatio={source}
                centre={live[c.id] ?? centreOfRect(choice?.rect, win)}
                mode={mode}
                path={preview?.path ?? []}
                autoFeature={autoFeature}
                status={statusText(mode, state, preview?.percent ?? 0)}
                ended={analysisEnded(state)}
                onLive={(v) => setLive((l) => ({ ...l, [c.id]: v }))}
                onCommit={(v) => {
                  setLive((l) => {
                    const { [c.id]: _, ...rest } = l;
                    return rest;
                  });
                  change(c.id, { mode: 'fixed', rect: rectOf(v, win) });
                }}
                onMode={(m) => {
                  if (m === 'auto') change(c.id, { mode: 'auto' });
                  else change(c.id, { mode: 'fixed', rect: rectOf(pathMedian(preview?.path ?? [], win.axis) ?? centreOfRect(choice?.rect, win), win) });
                }}
                onAnalyzeAgain={() => {
                  asked.current.delete(c.id);
                  setEnded((m) => {
                    const next = new Map(m);
                    next.delete(c.id);
                    return next;
                  });
                  setAnalyzeError(null);
                  setPreviews(({ [c.id]: _, ...rest }) => rest);
                  bumpAskAgain();
                }}
              />
            );
          })}
        </div>
      )}
      <div className="framing-footer">
        {props.footer}
        <p className="hint">Framing is saved per camera and per aspect.</p>
        {errors.map((e) => (
          <p key={e} className="export-error" role="alert">
            {e}
          </p>
        ))}
        <div className="framing-actions">
          <button type="button" onClick={props.onBack}>
            Back
          </button>
          <button
            type="button"
            className="primary"
            {...busyControl(props.renderBusy || cuts.saving, props.renderDisabled || errors.length > 0)}
            title={props.busyTooltip}
            onClick={props.onRender}
          >
            {props.renderLabel}
          </button>
        </div>
      </div>
    </section>
  );
}

interface CardProps {
  name: string;
  sequence: string;
  device: string;
  label: string;
  keyText: string;
  win: CropWindow;
  sourceRatio: number;
  centre: number;
  mode: 'fixed' | 'auto';
  path: PathPoint[];
  autoFeature: boolean;
  status: string;
  ended: boolean;
  onLive(centre: number): void;
  onCommit(centre: number): void;
  onMode(mode: 'fixed' | 'auto'): void;
  onAnalyzeAgain(): void;
}

function CameraCard(p: CardProps) {
  const box = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  const [clipTime, setClipTime] = useState<number | null>(null);
  const auto = p.mode === 'auto';
  const autoCentre = auto ? (clipTime !== null && !reducedMotion() ? pathAt(p.path, clipTime, p.win.axis) : pathMedian(p.path, p.win.axis)) : null;
  const centre = clampCentre(autoCentre ?? p.centre, p.win);
  const start = centre - p.win.size / 2;
  const fromPointer = (e: { clientX: number; clientY: number }) => {
    const r = box.current!.getBoundingClientRect();
    return clampCentre(p.win.axis === 'x' ? (e.clientX - r.left) / r.width : (e.clientY - r.top) / r.height, p.win);
  };
  const windowStyle = p.win.axis === 'x' ? { left: `${start * 100}%`, width: `${p.win.size * 100}%`, top: 0, height: '100%' } : { top: `${start * 100}%`, height: `${p.win.size * 100}%`, left: 0, width: '100%' };
  const arrow = (key: string) => (p.win.axis === 'x' ? { ArrowLeft: -1, ArrowRight: 1 } : { ArrowUp: -1, ArrowDown: 1 })[key as 'ArrowLeft'];
  return (
    <article className="framing-card" data-device={p.device}>
      <header>
        <span className="cell-key mono">{p.keyText}</span> <span className="framing-name">{p.label}</span>
        {p.autoFeature && (
          <span className="framing-mode" role="radiogroup" aria-label={`${p.label} framing`}>
            {(['fixed', 'auto'] as const).map((m) => (
              <button key={m} type="button" role="radio" aria-checked={p.mode === m} onClick={() => p.mode !== m && p.onMode(m)}>
                {m === 'fixed' ? 'Fixed' : 'Auto'}
              </button>
            ))}
          </span>
        )}
      </header>
      <div
        ref={box}
        className="framing-picture"
        style={{ aspectRatio: String(p.sourceRatio) }}
        onPointerDown={(e) => {
          if (auto) return;
          dragging.current = true;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          p.onLive(fromPointer(e));
        }}
        onPointerMove={(e) => dragging.current && p.onLive(fromPointer(e))}
        onPointerUp={(e) => {
          if (!dragging.current) return;
          dragging.current = false;
          p.onCommit(fromPointer(e));
        }}
      >
        <Still name={p.name} device={p.device} sequence={p.sequence} />
        <Clip name={p.name} device={p.device} sequence={p.sequence} onTime={setClipTime} />
        <div
          className={`framing-window${auto ? ' auto' : ''}`}
          style={windowStyle}
          role="slider"
          tabIndex={auto ? -1 : 0}
          aria-label={`${p.label} frame position`}
          aria-orientation={p.win.axis === 'x' ? 'horizontal' : 'vertical'}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(centre * 100)}
          aria-disabled={auto || undefined}
          onKeyDown={(e) => {
            const dir = arrow(e.key);
            if (auto || !dir) return;
            e.preventDefault();
            p.onLive(clampCentre(p.centre + dir * ARROW_STEP, p.win));
          }}
          onKeyUp={(e) => {
            if (auto || !arrow(e.key)) return;
            p.onCommit(p.centre);
          }}
        />
      </div>
      <p className="framing-status">
        {p.status}
        {p.ended && (
          <button type="button" className="link" onClick={p.onAnalyzeAgain}>
            Analyze again
          </button>
        )}
      </p>
    </article>
  );
}

/** The camera's still frame: 503 tried again after 2 s doubling to 30 s, 404 up to three times. */
function Still({ name, device, sequence }: { name: string; device: string; sequence: string }) {
  const [url, setUrl] = useState<ObjectUrl | null>(null);
  useEffect(() => {
    const ctl = new AbortController();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let made: ObjectUrl | null = null;
    const tries = { 503: 0, 404: 0 } as Record<number, number>;
    const attempt = () => {
      framingFrame(name, device, sequence, ctl.signal).then(
        (blob) => {
          if (ctl.signal.aborted) return;
          made = objectUrl(blob);
          setUrl(made);
        },
        (e) => {
          if (ctl.signal.aborted) return;
          const status = e instanceof HttpError ? e.status : 0;
          const wait = stillRetryWait(status, tries[status] ?? 0);
          tries[status] = (tries[status] ?? 0) + 1;
          if (wait !== null) timer = setTimeout(attempt, wait);
        },
      );
    };
    attempt();
    return () => {
      ctl.abort();
      if (timer) clearTimeout(timer);
      if (made) URL.revokeObjectURL(made);
    };
  }, [name, device, sequence]);
  return url ? <img className="framing-still" src={url} alt="" draggable={false} /> : <div className="framing-still empty" />;
}

/** The looping muted preview clip: loads in a queue slot (at most 55 s); on failure the still stays. */
function Clip({ name, device, sequence, onTime }: { name: string; device: string; sequence: string; onTime: (t: number | null) => void }) {
  const [ok, setOk] = useState(false);
  const [failed, setFailed] = useState(false);
  const ref = useRef<HTMLVideoElement>(null);
  const slot = useRef<() => void>(() => {});
  const reduce = reducedMotion();
  useEffect(() => {
    if (reduce) return;
    let release: () => void = () => {};
    void imageQueue.enqueue(
      () =>
        new Promise<void>((done) => {
          const t = setTimeout(() => {
            setFailed(true);
            done();
          }, CLIP_SLOT_MS);
          release = () => {
            clearTimeout(t);
            done();
          };
          slot.current = release;
          const v = ref.current;
          if (!v) return release();
          v.src = framingClipUrl(name, device, sequence);
        }),
      { priority: 1 },
    ).catch(() => {});
    return () => release();
  }, [name, device, sequence, reduce]);
  useEffect(() => {
    if (!ok) onTime(null);
  }, [ok, onTime]);
  if (reduce || failed) return null;
  return (
    <video
      ref={ref}
      className="framing-clip"
      style={{ visibility: ok ? 'visible' : 'hidden' }}
      muted
      loop
      autoPlay
      playsInline
      onLoadedData={() => {
        setOk(true);
        slot.current();
      }}
      onError={() => {
        setFailed(true);
        slot.current();
      }}
      onTimeUpdate={(e) => onTime(e.currentTarget.currentTime)}
    />
  );
}
