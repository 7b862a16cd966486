// The clip review: the clip under a reference recording on the session axis, moved frame by
// frame (arrows, beat jumps, drag, undo, reset), every move saved through the override queue.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { useApi } from '../../../api/projectContext';
import { errorText } from '../../../api/errors';
import { Dialog } from '../../../kit/Dialog';
import type { Result } from '../run/liveResults';
import { displayFrame } from '../timeline/derive';
import { FilePlayer } from './filePlayer';
import { beatJump, dragFrames, OffsetHistory, offsetBadge } from './offsets';
import { isSameClip, overrideQueue } from './overrideQueue';
import { defaultReference, referenceName, referenceOptions, referenceText, type Reference } from './references';
import { clampWindow, clipTimeText, clockText, initialWindow, pan, reviewLength, zoom, zoomBadge, type ViewWindow } from './viewWindow';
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
  const start = displayFrame(clip, fps);
  const auto = typeof clip.auto_offset_frames === 'number' ? clip.auto_offset_frames : start;
  const [frames, setFrames] = useState(start);
  const [unsaved, setUnsaved] = useState<string | null>(null);
  const history = useRef(new OffsetHistory());
  const duration = typeof clip.duration_seconds === 'number' ? clip.duration_seconds : null;
  const [view, setView] = useState<ViewWindow>(() => initialWindow(start / fps, duration));
  const [beats, setBeats] = useState<number[] | null>(null);
  const [beatLayer, setBeatLayer] = useState(false);
  const [balance, setBalance] = useState(50);
  const [split, setSplit] = useState(true);
  const lane = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; frames: number } | null>(null);
  const player = useMemo(() => new FilePlayer(project, fps), [project, fps]);
  const [playing, setPlaying] = useState(false);
  const queue = useMemo(() => overrideQueue<Doc>(project, String(clip.device_id), String(clip.clip_name)), [project, clip]);
  useEffect(() => () => player.stop(), [player]);

  // the reference's beat grid (the master's is "__master__"), else the clip's own
  useEffect(() => {
    let live = true;
    const load = async () => {
      for (const [d, c] of [ref ? [ref.deviceId, ref.clipName] : null, [String(clip.device_id), String(clip.clip_name)]].filter(Boolean) as [string, string][]) {
        try {
          const g = await api.corvaneBeatgrid(project, d, c);
          const list: number[] = Array.isArray(g?.beats) ? g!.beats.map((b: unknown) => Number((b as Doc)?.t ?? b)) : [];
          if (list.length) {
            const shift = d === clip.device_id ? frames / fps : (ref?.startSec ?? 0);
            if (live) setBeats(list.map((b) => b + shift));
            return;
          }
        } catch {
          // try the next grid
        }
      }
      if (live) setBeats([]);
    };
    void load();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, project, ref, clip]);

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
  const recentre = () => setView((w) => ({ start: frames / fps - w.span / 2, span: w.span }));

  const length = reviewLength(view.start + view.span, duration !== null ? frames / fps + duration : null, ref ? ref.startSec + (ref.durationSec ?? 0) : null);
  const win = clampWindow(view, length, (lane.current?.clientWidth ?? 800) * (window.devicePixelRatio || 1));
  const centre = win.start + win.span / 2;
  const x = (t: number) => `${((t - win.start) / win.span) * 100}%`;
  const w = (d: number) => `${(d / win.span) * 100}%`;
  const clipStart = frames / fps;

  const key = (e: KeyboardEvent) => {
    const k = e.key;
    if ((e.metaKey || e.ctrlKey) && k.toLowerCase() === 'z') undo();
    else if (k === 'ArrowRight' || k === 'ArrowLeft') {
      const forward = k === 'ArrowRight';
      if (e.shiftKey) move(beatJump({ frames, fps, beats: beats ?? [], forward }));
      else move(frames + (forward ? 1 : -1));
    } else if (k === 'r' || k === 'R') reset();
    else if (k === 'b' || k === 'B') {
      if (beats && beats.length) setBeatLayer((v) => !v);
    } else if (k === 'f' || k === 'F' || k === 'Home') recentre();
    else if (k === ' ') togglePlay();
    else return;
    e.preventDefault();
  };
  const togglePlay = () => {
    if (player.playing) {
      player.stop();
      setPlaying(false);
      return;
    }
    player.play(
      centre,
      ref ? { device: ref.deviceId, clip: ref.clipName, start: ref.startSec, duration: ref.durationSec } : null,
      { device: String(clip.device_id), clip: String(clip.clip_name), start: clipStart, duration },
      balance,
    );
    setPlaying(true);
  };

  const beatMarks = beatLayer && beats ? beats.filter((b) => b >= win.start && b <= win.start + win.span) : [];
  const onlyDownbeats = beatMarks.length > 40;

  return (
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
        ref={lane}
        onWheel={(e) => {
          if (e.ctrlKey || (!e.shiftKey && Math.abs(e.deltaY) >= Math.abs(e.deltaX))) setView(zoom(win, e.deltaY));
          else setView(pan(win, e.shiftKey ? e.deltaY : e.deltaX, lane.current?.clientWidth ?? 800));
        }}
      >
        <div className="review-lane ref-lane">
          <span className="lane-label">{ref ? referenceName(ref.deviceId, names[ref.deviceId]) : 'No reference'}</span>
          {ref && <div className="lane-block" style={{ left: x(ref.startSec), width: w(ref.durationSec ?? win.span) }} />}
        </div>
        <div
          className="review-lane clip-lane"
          onPointerDown={(e: PointerEvent) => {
            (e.target as Element).setPointerCapture?.(e.pointerId);
            drag.current = { x: e.clientX, frames };
          }}
          onPointerMove={(e) => {
            if (!drag.current) return;
            setFrames(dragFrames(drag.current.frames, e.clientX - drag.current.x, fps, win.span, lane.current?.clientWidth ?? 800));
          }}
          onPointerUp={(e) => {
            const d = drag.current;
            drag.current = null;
            if (!d) return;
            const to = dragFrames(d.frames, e.clientX - d.x, fps, win.span, lane.current?.clientWidth ?? 800);
            setFrames(d.frames);
            if (to !== d.frames) {
              history.current.push(d.frames);
              setFrames(to);
              send(to);
            }
          }}
        >
          <span className="lane-label">{names[clip.device_id] ?? clip.device_id} · {clip.clip_name}</span>
          <div className="lane-block clip-block" style={{ left: x(clipStart), width: w(duration ?? 2) }} />
          <span className="auto-marker" style={{ left: x(auto / fps) }}>
            AUTO
          </span>
        </div>
        {beatMarks.map((b, i) =>
          onlyDownbeats && i % 4 !== 0 ? null : <span key={b} className="beat-mark" style={{ left: x(Math.round(b * fps) / fps), opacity: onlyDownbeats ? 0.4 : 1 }} />,
        )}
        <span className="review-centre" />
      </div>
      <div className="review-foot">
        <span>
          {ref ? 'REFERENCE' : 'TIMELINE'} {clockText(centre)}
        </span>
        <span>CLIP {clipTimeText(centre, clipStart, duration)}</span>
        <button type="button" title="Reset zoom to 1×" onClick={() => setView({ start: centre - 4, span: 8 })}>
          {zoomBadge(win.span)}
        </button>
        <button type="button" disabled={!beats || beats.length === 0} aria-pressed={beatLayer} onClick={() => setBeatLayer((v) => !v)}>
          {beats && beats.length === 0 ? 'beatgrid unavailable' : 'Beat grid (B)'}
        </button>
        <label>
          Balance <input type="range" min={0} max={100} value={balance} onChange={(e) => setBalance(Number(e.target.value))} />
        </label>
        <label>
          <input type="checkbox" checked={split} onChange={(e) => setSplit(e.target.checked)} /> Split
        </label>
        <button type="button" onClick={togglePlay}>
          {playing ? 'Pause' : 'Play'}
        </button>
      </div>
    </div>
  );
}
