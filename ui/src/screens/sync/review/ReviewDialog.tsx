// The clip review: the clip under a reference recording on the session axis, moved frame by
// frame (arrows, beat jumps, drag, undo, reset), every move saved through the override queue.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type PointerEvent } from 'react';
import { postEngineTimelineAdhoc } from '../../../api/client';
import { useApi } from '../../../api/projectContext';
import { errorText } from '../../../api/errors';
import { engineBridge, engineChoice, engineOwnership, playbackClaims, transportClock } from '../../../engine/page';
import { Dialog } from '../../../kit/Dialog';
import { FRAME_JOB, PCM_AVAILABLE } from '../../../live/events';
import { useJobs } from '../../../live/JobsProvider';
import { useBeatgrid } from '../../../waveform/hooks';
import type { GridState } from '../../../waveform/beatgridStore';
import type { Result } from '../run/liveResults';
import { displayFrame } from '../timeline/derive';
import { bpmText, layerMarks, type BeatGrid, type LayerMarks } from './beatLayer';
import { FilePlayer } from './filePlayer';
import { LaneWave } from './LaneWave';
import { enginePill, FILES_FALLBACK, type AdhocTarget } from './listenContext';
import { BORROW_TAG, NativeReview, type NativeView } from './nativeReview';
import { beatJump, dragFrames, OffsetHistory, offsetBadge } from './offsets';
import { isSameClip, overrideQueue } from './overrideQueue';
import { defaultReference, referenceName, referenceOptions, referenceText, type Reference } from './references';
import {
  centredAt,
  clampWindow,
  clipTimeText,
  clockText,
  overviewKey,
  overviewRange,
  reviewLength,
  initialWindow,
  WheelGesture,
  zoomBadge,
  type Range,
  type ViewWindow,
} from './viewWindow';
import { busyControl, unavailableControl } from '../../../kit/busy';
import './review.css';

type Doc = Record<string, any>;
export const SAVE_FAILED = "Couldn't save the offset. Try again.";

export function ReviewDialog({
  doc,
  clip: given,
  results,
  durations,
  fps,
  onRecord,
  onClose,
}: {
  doc: Doc;
  clip: Result;
  results: readonly Result[];
  durations: Record<string, number>;
  fps: number;
  onRecord: (records: Result[]) => void;
  onClose: () => void;
}) {
  const api = useApi();
  const project = doc.name as string;
  const [clip, setClip] = useState<Result | null>(typeof given.duration_seconds === 'number' && given.duration_seconds > 0 ? given : null);
  useEffect(() => {
    if (clip) return;
    let live = true;
    void (async () => {
      try {
        await api.corvaneBackfillDurations(project);
        const st = await api.corvaneStatus(project);
        const rec = (Array.isArray(st?.results) ? st.results : []).find((r: Result) => r.clip_id === given.clip_id);
        if (live) setClip(rec ?? given);
      } catch {
        if (live) setClip(given);
      }
    })();
    return () => {
      live = false;
    };
  }, [api, project, given, clip]);

  return (
    <Dialog title={`Review ${given.clip_name}`} onClose={onClose} className="review-dialog">
      {clip ? (
        <ReviewBody doc={doc} clip={clip} results={results} durations={durations} fps={fps} onRecord={onRecord} />
      ) : (
        <p className="review-loading">Loading clip duration…</p>
      )}
    </Dialog>
  );
}

const LANE_H = 52;
/** A user's pan or zoom keeps the window from following the playhead this long. */
export const FOLLOW_PAUSE_MS = 30;

const gridOf = (g: GridState | null): BeatGrid | null => (g?.status === 'ready' && g.grid ? (g.grid as BeatGrid) : null);

const uuid = () =>
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');

/** Native while the engine choice is native and the engine answers; files otherwise or after a fallback. */
function usePlaybackMode(): ['starting' | 'native' | 'files', (m: 'files') => void] {
  const [mode, setMode] = useState<'starting' | 'native' | 'files'>(() => (engineChoice() === 'native' ? 'starting' : 'files'));
  useEffect(() => {
    if (mode !== 'starting') return;
    let live = true;
    void engineBridge()
      .init()
      .then(
        (ok) => live && setMode(ok ? 'native' : 'files'),
        () => live && setMode('files'),
      );
    return () => {
      live = false;
    };
  }, [mode]);
  return [mode, setMode];
}

function ReviewBody({ doc, clip, results, durations, fps, onRecord }: { doc: Doc; clip: Result; results: readonly Result[]; durations: Record<string, number>; fps: number; onRecord: (r: Result[]) => void }) {
  const api = useApi();
  const project = doc.name as string;
  const names: Record<string, string> = useMemo(() => {
    const out: Record<string, string> = {};
    for (const s of [...(doc.audio_sources ?? []), ...(doc.cameras ?? [])]) out[s.device_id] = s.name;
    return out;
  }, [doc]);
  const options = useMemo(() => referenceOptions({ doc, clip, results, durations }), [doc, clip, results, durations]);
  const [ref, setRef] = useState<Reference | null>(() => defaultReference(options));
  const clipDevice = String(clip.device_id);
  const clipName = String(clip.clip_name);
  const start = displayFrame(clip, fps);
  const auto = typeof clip.auto_offset_frames === 'number' ? clip.auto_offset_frames : start;
  const [frames, setFrames] = useState(start);
  const [unsaved, setUnsaved] = useState<string | null>(null);
  const history = useRef(new OffsetHistory());
  const duration = typeof clip.duration_seconds === 'number' ? clip.duration_seconds : null;
  const [view, setView] = useState<ViewWindow>(() => initialWindow(start / fps, duration));
  const userViewAt = useRef(-Infinity);
  const wheel = useRef(new WheelGesture());
  const [beatLayer, setBeatLayer] = useState(false);
  const [balance, setBalance] = useState(50);
  const [split, setSplit] = useState(true);
  const lanes = useRef<HTMLDivElement>(null);
  const [laneWidth, setLaneWidth] = useState(800);
  const drag = useRef<{ x: number; frames: number } | null>(null);
  const queue = useMemo(() => overrideQueue<Doc>(project, clipDevice, clipName), [project, clipDevice, clipName]);
  const clipStart = frames / fps;

  useEffect(() => {
    const el = lanes.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setLaneWidth(el.clientWidth || 800));
    ro.observe(el);
    setLaneWidth(el.clientWidth || 800);
    return () => ro.disconnect();
  }, []);

  // ---- beat grids: the reference's (the master's is "__master__") and the clip's own ----
  const refGridState = useBeatgrid(project, ref?.deviceId ?? null, ref?.clipName ?? '');
  const clipGridState = useBeatgrid(project, clipDevice, clipName);
  const refGrid = gridOf(refGridState);
  const clipGrid = gridOf(clipGridState);
  const gridsMissing = (!ref || refGridState.status === 'unavailable') && clipGridState.status === 'unavailable';
  const jumpBeats = useMemo(() => {
    if (refGrid?.beats?.length && ref) return refGrid.beats.map((b) => b + ref.startSec);
    return (clipGrid?.beats ?? []).map((b) => b + clipStart);
  }, [refGrid, clipGrid, ref, clipStart]);

  // ---- playback: the native engine through the ad hoc timeline, else two files ----
  const [mode, setMode] = usePlaybackMode();
  const [fellBack, setFellBack] = useState(false);
  const player = useMemo(() => new FilePlayer(project, fps), [project, fps]);
  const audioHost = useRef<HTMLDivElement>(null);
  const [filePlaying, setFilePlaying] = useState(false);
  const [playhead, setPlayhead] = useState<number | null>(null);
  const target = (at: number): AdhocTarget => ({ clipId: String(clip.clip_id), offsetSec: clipStart, referenceDevice: ref?.deviceId ?? null, atSec: at });
  const native = useMemo(
    () =>
      mode === 'native'
        ? new NativeReview(
            {
              project,
              bridge: engineBridge(),
              clock: transportClock(),
              ownership: engineOwnership,
              adhoc: (p, body) => postEngineTimelineAdhoc(p, body) as Promise<Doc>,
              uuid,
              claim: () => playbackClaims.claim(BORROW_TAG),
              onFallback: () => {
                setFellBack(true);
                setMode('files');
              },
            },
            target(view.start + view.span / 2),
            clipDevice,
          )
        : null,
    // eslint-disable-next-line react-hooks/exhaustive-deps -- one player per dialog and mode
    [mode, project, clipDevice],
  );
  const nativeView = useSyncExternalStore<NativeView | null>(
    (fn) => native?.subscribe(fn) ?? (() => {}),
    () => native?.getSnapshot() ?? null,
  );
  useEffect(() => {
    if (!native) return;
    void native.refresh();
    const nudge = (e: Event) => {
      const p = (e as CustomEvent<{ project?: string | null }>).detail?.project;
      if (!p || p === project) native.nudge();
    };
    window.addEventListener(FRAME_JOB, nudge);
    window.addEventListener(PCM_AVAILABLE, nudge);
    return () => {
      window.removeEventListener(FRAME_JOB, nudge);
      window.removeEventListener(PCM_AVAILABLE, nudge);
      native.dispose();
    };
  }, [native, project]);
  useEffect(() => (native ? native.setMix(balance, split) : void (player.playing && player.setMix(balance, split))), [native, player, balance, split]);
  useEffect(() => {
    const host = audioHost.current;
    if (host) for (const el of player.elements()) host.appendChild(el);
    return () => player.dispose();
  }, [player]);
  const playing = native ? !!nativeView?.playing : filePlaying;

  const length = reviewLength(view.start + view.span, duration !== null ? clipStart + duration : null, ref ? ref.startSec + (ref.durationSec ?? 0) : null);
  const win = clampWindow(view, length, laneWidth * (window.devicePixelRatio || 1));
  const centre = win.start + win.span / 2;
  const head = playing && playhead !== null ? playhead : centre;
  useEffect(() => native?.setTarget(target(centre)));

  // the window follows the playhead, except just after the user moved it
  const [wasPlaying, setWasPlaying] = useState(playing);
  if (wasPlaying !== playing) {
    // a stopped player has no playhead: the next play starts from the view's centre
    setWasPlaying(playing);
    if (!playing) setPlayhead(null);
  }
  useEffect(() => {
    if (!playing) return;
    let raf = 0;
    const tick = () => {
      const pos = native ? native.position() : player.position();
      if (pos !== null && Number.isFinite(pos)) {
        setPlayhead(pos);
        if (performance.now() - userViewAt.current > FOLLOW_PAUSE_MS) setView((w) => centredAt(w, pos));
      }
      if (!native && !player.playing) setFilePlaying(false);
      raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(raf);
  }, [playing, native, player]);

  const userView = (w: ViewWindow) => {
    // eslint-disable-next-line react-hooks/purity -- userView answers the wheel, the drags and the zoom buttons; no render calls it
    userViewAt.current = performance.now();
    setView(w);
  };

  const send = (value: number, reset = false) => {
    setUnsaved(null);
    if (reset) queue.cancelWaiting();
    void queue
      .push(() => (reset ? api.corvaneResetClip(project, { clip_id: clip.clip_id }) : api.corvaneOverride(project, { clip_id: clip.clip_id, offset_frames: value })) as Promise<Doc>)
      .then((o) => {
        if (!o.sent) return;
        if ('error' in o) {
          if (o.latest) setUnsaved(errorText(o.error, SAVE_FAILED));
          return;
        }
        const recs: Result[] = Array.isArray(o.value?.results) ? o.value.results : [];
        onRecord(recs);
        if (o.latest && recs[0] && isSameClip(recs[0] as Doc, clip as Doc)) setFrames(displayFrame(recs[0], fps));
      });
  };
  const move = (to: number) => {
    if (to === frames) return;
    history.current.push(frames);
    setFrames(to);
    send(to);
  };
  const reset = () => {
    history.current.push(frames);
    setFrames(auto);
    send(auto, true);
  };
  const undo = () => {
    const prev = history.current.undo();
    if (prev === null) return;
    setFrames(prev);
    send(prev);
  };
  const recentre = () => userView({ start: clipStart - win.span / 2, span: win.span });

  const togglePlay = () => {
    if (native) {
      if (playing || nativeView?.wanted) native.pause();
      else native.play(centre);
      return;
    }
    if (player.playing) {
      player.stop();
      setFilePlaying(false);
      return;
    }
    player.play(
      centre,
      ref ? { device: ref.deviceId, clip: ref.clipName, start: ref.startSec, duration: ref.durationSec } : null,
      { device: clipDevice, clip: clipName, start: clipStart, duration },
      balance,
      split,
    );
    setFilePlaying(true);
  };

  const key = (e: KeyboardEvent) => {
    const k = e.key;
    if ((e.metaKey || e.ctrlKey) && k.toLowerCase() === 'z') undo();
    else if (k === 'ArrowRight' || k === 'ArrowLeft') {
      const forward = k === 'ArrowRight';
      if (e.shiftKey) move(beatJump({ frames, fps, beats: jumpBeats, forward }));
      else move(frames + (forward ? 1 : -1));
    } else if (k === 'r' || k === 'R') reset();
    else if (k === 'b' || k === 'B') {
      if (!gridsMissing) setBeatLayer((v) => !v);
    } else if (k === 'f' || k === 'F' || k === 'Home') recentre();
    else if (k === ' ') togglePlay();
    else return;
    e.preventDefault();
  };

  const x = (t: number) => `${((t - win.start) / win.span) * 100}%`;
  const w = (d: number) => `${(d / win.span) * 100}%`;
  const refMarks = beatLayer && refGrid && ref ? layerMarks(refGrid, ref.startSec, fps, win, laneWidth) : null;
  const clipMarks = beatLayer && clipGrid ? layerMarks(clipGrid, clipStart, fps, win, laneWidth, true) : null;
  const bpm = refGrid && ref ? bpmText(refGrid.tempo_curve, head - ref.startSec) : clipGrid ? bpmText(clipGrid.tempo_curve, head - clipStart) : null;
  const clipWeak = !!clipGrid && typeof clipGrid.confidence === 'number' && clipGrid.confidence < 0.3;

  const { jobs } = useJobs();
  const mine = jobs.filter((j) => j.project === project);
  const conformJob = mine.find((j) => j.kind === 'conform.audio' && j.progress !== null);
  const pill =
    native && nativeView
      ? enginePill({
          listenMessage: nativeView.message,
          laneStates: nativeView.laneStates,
          diskJobLabel: mine.find((j) => j.kind === 'conform.disk')?.label ?? null,
          conform: nativeView.conform,
          conformPercent: conformJob?.progress != null ? conformJob.progress * 100 : null,
        })
      : null;
  const range = overviewRange(ref, length);

  return (
    // eslint-disable-next-line jsx-a11y/no-autofocus, jsx-a11y/no-static-element-interactions, jsx-a11y/no-noninteractive-tabindex -- the review's keys (arrows step the clip, Ctrl+Z undoes) are read on its body, which takes the focus as the review opens
    <div className="review-body" tabIndex={0} onKeyDown={key} autoFocus>
      <div className="review-bar">
        {options.length >= 2 && (
          <label>
            Compare with{' '}
            <select
              value={ref ? `${ref.deviceId}/${ref.clipName}` : ''}
              onChange={(e) => setRef(options.find((o) => `${o.deviceId}/${o.clipName}` === e.target.value) ?? null)}
            >
              {options.map((o) => (
                <option key={`${o.deviceId}/${o.clipName}`} value={`${o.deviceId}/${o.clipName}`}>
                  {referenceName(o.deviceId, names[o.deviceId])}
                </option>
              ))}
            </select>
          </label>
        )}
        {ref && <span className="review-ref-text">{referenceText(ref)}</span>}
        <span className="spacer" />
        <span className={`review-offset${unsaved ? ' unsaved' : ''}`} data-testid="offset">
          OFFSET {offsetBadge(frames, auto, fps)}
        </span>
        <button type="button" onClick={reset}>
          Reset to auto-sync (R)
        </button>
      </div>
      {unsaved && (
        <p className="review-error" role="alert">
          {unsaved}{' '}
          <button type="button" onClick={() => send(frames)}>
            Retry
          </button>
        </p>
      )}
      <div
        className="review-lanes"
        ref={lanes}
        onWheel={(e) => userView(wheel.current.apply(win, e, laneWidth, performance.now()))}
      >
        <div className="review-lane ref-lane">
          <span className="lane-label">{ref ? referenceName(ref.deviceId, names[ref.deviceId]) : 'No reference'}</span>
          {ref && (
            <>
              <div className="lane-block" style={{ left: x(ref.startSec), width: w(ref.durationSec ?? win.span) }} />
              <div className="lane-wave-host">
                <LaneWave project={project} device={ref.deviceId} clip={ref.clipName} start={ref.startSec} win={win} width={laneWidth} height={LANE_H} color="#8ea6d8" reference />
              </div>
            </>
          )}
          {refMarks && <BeatMarks marks={refMarks} x={x} w={w} />}
        </div>
        <div
          className="review-lane clip-lane"
          onPointerDown={(e: PointerEvent) => {
            (e.target as Element).setPointerCapture?.(e.pointerId);
            drag.current = { x: e.clientX, frames };
          }}
          onPointerMove={(e) => {
            if (!drag.current) return;
            setFrames(dragFrames(drag.current.frames, e.clientX - drag.current.x, fps, win.span, laneWidth));
          }}
          onPointerUp={(e) => {
            const d = drag.current;
            drag.current = null;
            if (!d) return;
            const to = dragFrames(d.frames, e.clientX - d.x, fps, win.span, laneWidth);
            setFrames(d.frames);
            if (to !== d.frames) {
              history.current.push(d.frames);
              setFrames(to);
              send(to);
            }
          }}
        >
          <span className="lane-label">
            {names[clipDevice] ?? clipDevice} · {clipName}
          </span>
          <div className="lane-block clip-block" style={{ left: x(clipStart), width: w(duration ?? 2) }} />
          <div className="lane-wave-host">
            <LaneWave project={project} device={clipDevice} clip={clipName} start={clipStart} win={win} width={laneWidth} height={LANE_H} color="#f2c25b" />
          </div>
          {clipMarks && <BeatMarks marks={clipMarks} x={x} w={w} />}
          <span className="auto-marker" style={{ left: x(auto / fps) }}>
            AUTO
          </span>
        </div>
        {playing && playhead !== null && <span className="review-playhead" style={{ left: x(playhead) }} />}
        <span className="review-centre" />
        <div className="review-pills">
          {bpm && <span className="review-pill">{bpm}</span>}
          {beatLayer && clipWeak && <span className="review-pill weak">clip beats weak</span>}
          {pill && (
            <span className="review-pill engine" data-testid="engine-pill">
              {pill}
              {(pill === 'not conformed' || pill === 'conform failed') && native && (
                <button type="button" onClick={() => native.prepare()}>
                  Prepare audio
                </button>
              )}
            </span>
          )}
        </div>
      </div>
      <Overview range={range} win={win} clipStart={clipStart} duration={duration} onView={userView} />
      {fellBack && <p className="review-note">{FILES_FALLBACK}</p>}
      <div className="review-foot">
        <span>
          {ref ? 'REFERENCE' : 'TIMELINE'} {clockText(head)}
        </span>
        <span>CLIP {clipTimeText(head, clipStart, duration)}</span>
        <button type="button" title="Reset zoom to 1×" onClick={() => userView({ start: centre - 4, span: 8 })}>
          {zoomBadge(win.span)}
        </button>
        <button type="button" {...unavailableControl(gridsMissing)} aria-pressed={beatLayer} onClick={() => setBeatLayer((v) => !v)}>
          {gridsMissing ? 'beatgrid unavailable' : 'Beat grid (B)'}
        </button>
        <label>
          Balance <input type="range" min={0} max={100} value={balance} onChange={(e) => setBalance(Number(e.target.value))} />
        </label>
        <label>
          <input type="checkbox" checked={split} onChange={(e) => setSplit(e.target.checked)} /> Split
        </label>
        <button type="button" onClick={togglePlay} {...busyControl(mode === 'starting')}>
          {playing || nativeView?.wanted ? 'Pause' : 'Play'}
        </button>
      </div>
      <div ref={audioHost} hidden data-testid="review-audio" />
    </div>
  );
}

function BeatMarks({ marks, x, w }: { marks: LayerMarks; x: (t: number) => string; w: (d: number) => string }) {
  return (
    <div className="beat-layer" style={{ opacity: marks.opacity }}>
      {marks.regions.map((r) => (
        <span key={`r${r.start}`} className="beat-region" style={{ left: x(r.start), width: w(r.end - r.start) }} />
      ))}
      {marks.blocks.map((t) => (
        <span key={`k${t}`} className="beat-block" style={{ left: x(t) }} />
      ))}
      {marks.beats.map((b) => (
        <span key={`b${b.t}`} className={`beat-mark${b.down ? ' down' : ''}`} style={{ left: x(b.t), opacity: marks.beatOpacity }} />
      ))}
      {marks.drops.map((t) => (
        <span key={`d${t}`} className="beat-drop" style={{ left: x(t) }} />
      ))}
    </div>
  );
}

/** The whole-reference strip over the reference: click centres, drag moves, keys step; the clip's span is marked. */
function Overview({ range, win, clipStart, duration, onView }: { range: Range; win: ViewWindow; clipStart: number; duration: number | null; onView: (w: ViewWindow) => void }) {
  const strip = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  const len = Math.max(1e-9, range.end - range.start);
  const pct = (t: number) => `${((t - range.start) / len) * 100}%`;
  const at = (clientX: number) => {
    const r = strip.current!.getBoundingClientRect();
    return range.start + ((clientX - r.left) / Math.max(1, r.width)) * len;
  };
  return (
    <div
      ref={strip}
      className="review-overview"
      role="slider"
      aria-label="Overview"
      aria-valuemin={Math.round(range.start)}
      aria-valuemax={Math.round(range.end)}
      aria-valuenow={Math.round(win.start + win.span / 2)}
      tabIndex={0}
      onPointerDown={(e) => {
        (e.target as Element).setPointerCapture?.(e.pointerId);
        dragging.current = true;
        onView(centredAt(win, at(e.clientX)));
      }}
      onPointerMove={(e) => dragging.current && onView(centredAt(win, at(e.clientX)))}
      onPointerUp={() => (dragging.current = false)}
      onKeyDown={(e) => {
        const next = overviewKey(win, e.key, range);
        if (!next) return;
        e.preventDefault();
        e.stopPropagation();
        onView(next);
      }}
    >
      {duration !== null && <span className="overview-clip" style={{ left: pct(clipStart), width: `${(duration / len) * 100}%` }} />}
      <span className="overview-window" style={{ left: pct(win.start), width: `${Math.max(0.4, (win.span / len) * 100)}%` }} />
    </div>
  );
}
