// The Sync timeline: header, run bar, review bar, ruler, lanes with blocks, ghosts and the pile.
import { useEffect, useEffectEvent, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { DrawnText } from '../../../kit/DrawnText';
import { ownsArrows } from '../../../kit/dom';
import { modalOpen } from '../../../kit/layers';
import type { Result } from '../run/liveResults';
import { PHASE_LABELS, type PhaseCount } from '../run/progress';
import { availableHeight, blockBox, blockEnd, heightKey, HEIGHT_LABELS, isDense, laneAreaWidth, laneHeight, lengths, ruler, wheelZoom, zoomBadge, type HeightChoice, HEADER_PX } from './geometry';
import { LEGEND, tracePhase } from './legend';
import { buildModel, setText, type BlockModel, type LaneModel, type ModelInput } from './model';
import { animates, EASE, landing, LAND_FROM_OPACITY, sliding } from './motion';
import { cycle, REVIEW_TIP, reviewBarText, reviewTargets, reviewZoom } from './reviewCycle';
import { WaveTiles, type Viewport } from './WaveTiles';
import { FitText } from '../../../kit/FitText';
import { useWindowListener } from '../../../kit/listen';

export interface SyncTimelineProps {
  input: Omit<ModelInput, 'frozen' | 'shownEnd' | 'bias'> & { bias: Record<string, number> };
  project: string;
  loaded: boolean;
  synced: boolean;
  progress: number;
  phase: PhaseCount | null;
  placed: number;
  fpsControl: ReactNode;
  onReview: (r: Result) => void;
}

const LEGEND_TONE = Object.fromEntries(LEGEND.map((l) => [l.key, l]));

function readHeight(project: string): HeightChoice {
  try {
    const v = localStorage.getItem(heightKey(project));
    return v === 'compact' || v === 'normal' || v === 'tall' ? v : 'fit';
  } catch {
    return 'fit';
  }
}

const reducedMotion = () => typeof matchMedia !== 'undefined' && matchMedia('(prefers-reduced-motion: reduce)').matches;

/** The model drawn for an input, the input, and the set's extent as the last final model left it. */
interface Built {
  input: SyncTimelineProps['input'];
  model: ReturnType<typeof buildModel>;
  frozen: { setEnd: number; pileCount: number } | null;
}

/** The set's extent the next model keeps: the last final (not provisional) model's. */
function carriedFrozen(built: Built | null): Built['frozen'] {
  if (!built) return null;
  return built.input.provisional ? built.frozen : { setEnd: built.model.setEnd, pileCount: built.model.pileCount };
}

/** The model for a new input, carrying on from the one before it. */
function nextModel(built: Built | null, input: Built['input']): Built['model'] {
  return buildModel({ ...input, frozen: carriedFrozen(built), shownEnd: input.running ? (built?.model.shownEnd ?? 0) : 0 });
}

export function SyncTimeline(p: SyncTimelineProps) {
  const view = useRef<HTMLDivElement>(null);
  const [vw, setVw] = useState(1_200);
  const [pr, setPr] = useState(typeof window === 'undefined' ? 1 : window.devicePixelRatio || 1);
  const [zoom, setZoom] = useState(1);
  const [scroll, setScroll] = useState(0);
  const [avail, setAvail] = useState(600);
  const [height, setHeight] = useState<HeightChoice>(() => readHeight(p.project));
  const [focus, setFocus] = useState<number | null>(null);
  // each model carries on from the one before it (the shown end, and the set's extent as the last
  // final answer left it); the input object is rebuilt by the screen only when one of its parts changes
  const [built, setBuilt] = useState<Built | null>(null);
  const model = built?.input === p.input ? built.model : nextModel(built, p.input);
  if (built?.input !== p.input) setBuilt({ input: p.input, model, frozen: carriedFrozen(built) });

  const { S, Z } = lengths(model.setEnd, model.pileWidth, vw, pr);
  const z = Math.min(zoom, Z);
  const area = laneAreaWidth(vw, z);
  const pps = area / S;

  // view size, pixel ratio and the height the lanes may use (set up once; current values via a ref)
  const geo = useEffectEvent(() => ({ S, z, focus: focus !== null }));
  useLayoutEffect(() => {
    const el = view.current;
    if (!el) return;
    const measure = () => {
      const { S: s, z: zz, focus: bar } = geo();
      const w = el.clientWidth || 1_200;
      setVw((old) => {
        if (old !== w) {
          // the centre time stays in place
          const centre = (el.scrollLeft + old / 2 - HEADER_PX) / Math.max(1e-9, laneAreaWidth(old, zz) / s);
          requestAnimationFrame(() => (el.scrollLeft = Math.max(0, centre * (laneAreaWidth(w, zz) / s) + HEADER_PX - w / 2)));
        }
        return w;
      });
      setPr(window.devicePixelRatio || 1);
      const a = availableHeight(window.innerHeight, el.getBoundingClientRect().top, bar);
      setAvail((old) => (Math.abs(old - a) > 8 ? a : old));
    };
    measure();
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    window.addEventListener('resize', measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, []);
  useLayoutEffect(() => {
    const el = view.current;
    if (el) setAvail((old) => {
      const a = availableHeight(window.innerHeight, el.getBoundingClientRect().top, focus !== null);
      return Math.abs(old - a) > 8 ? a : old;
    });
  }, [focus]);

  // Ctrl/Cmd + wheel zooms about the view centre
  useEffect(() => {
    const el = view.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey && !e.metaKey) return;
      e.preventDefault();
      setZoom((old) => {
        const next = wheelZoom(Math.min(old, Z), e.deltaY, Z);
        if (next !== old) {
          const centre = (el.scrollLeft + vw / 2 - HEADER_PX) / pps;
          const nextPps = laneAreaWidth(vw, next) / S;
          requestAnimationFrame(() => (el.scrollLeft = Math.max(0, centre * nextPps + HEADER_PX - vw / 2)));
        }
        return next;
      });
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [Z, vw, pps, S]);

  const laneH = laneHeight(height, avail, model.lanes.length);
  const dense = isDense(laneH);

  // review cycling
  const targets = useMemo(
    () =>
      reviewTargets(
        model.lanes.flatMap((l) =>
          l.kind === 'camera'
            ? l.blocks.map((b) => ({ clip_id: b.result.clip_id, status: b.result.status, inSet: !b.inPile, hasPrior: typeof b.result.ct_prior_sec === 'number', x: b.start }))
            : [],
        ),
      ),
    [model],
  );
  const focusIdx = focus !== null && focus < targets.length ? focus : null;
  const goTo = (i: number) => {
    setFocus(i);
    const t = targets[i];
    const nz = reviewZoom(Z);
    setZoom(nz);
    const nextPps = laneAreaWidth(vw, nz) / S;
    requestAnimationFrame(() => {
      if (view.current) view.current.scrollLeft = Math.max(0, t.x * nextPps + HEADER_PX - vw / 2);
    });
  };
  useWindowListener('keydown', (e) => {
    if (focusIdx === null || modalOpen() || ownsArrows(document.activeElement)) return;
    if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      e.preventDefault();
      goTo(cycle(focusIdx, targets.length, e.key === 'ArrowRight' ? 1 : -1));
    } else if (e.key === 'Escape') setFocus(null);
  });
  useWindowListener('mousedown', (e) => {
    if (focusIdx !== null && !(e.target as Element).closest?.('button')) setFocus(null);
  });

  const running = p.input.running;
  const pill = running ? 'Syncing…' : p.synced ? 'Synced' : 'Not synced';
  const pct = Math.round(p.progress * 100);
  const runText =
    p.phase && PHASE_LABELS[p.phase.phase] && p.progress < 1
      ? `${PHASE_LABELS[p.phase.phase]} ${Math.floor(p.phase.done)} / ${p.phase.total}`
      : `${p.placed} / ${model.clips} clips`;
  const badge = zoomBadge(z);
  const viewport: Viewport = { left: Math.max(0, scroll - HEADER_PX), width: vw };
  const focusedId = focusIdx !== null ? targets[focusIdx]?.clip_id : null;

  return (
    <section className="sync-timeline" data-tour="sync.timeline">
      <header className="tl-head">
        <span className={`tl-pill ${running ? 'running' : p.synced ? 'synced' : ''}`}>{pill}</span>
        <span className="tl-legend">
          {model.reference && <span className="lg lg-reference">reference</span>}
          {model.bySound > 0 && <span className="lg lg-sound">{model.bySound} by sound</span>}
          {model.counts.map((c) => (
            <span key={c.key} className={`lg lg-${c.key} tone-${LEGEND_TONE[c.key].tone}`}>
              {c.n} {c.label}
            </span>
          ))}
        </span>
        <span className="spacer" />
        {p.fpsControl}
        <span className="tl-set mono">{setText(model)}</span>
        <label className="tl-height">
          Height
          <select
            value={height}
            onChange={(e) => {
              const v = e.target.value as HeightChoice;
              setHeight(v);
              try {
                localStorage.setItem(heightKey(p.project), v);
              } catch {
                // storage refused: the choice lasts for this view
              }
            }}
          >
            {(Object.keys(HEIGHT_LABELS) as HeightChoice[]).map((k) => (
              <option key={k} value={k}>
                {HEIGHT_LABELS[k]}
              </option>
            ))}
          </select>
        </label>
        {badge && <span className="tl-zoom mono">{badge}</span>}
      </header>
      {running && (
        <div className="tl-run" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
          <div className="tl-run-fill" style={{ width: `${pct}%` }} />
          <span className="tl-run-text mono">
            {pct}% {runText} · {p.progress >= 1 ? 'finishing' : 'matching'}
          </span>
        </div>
      )}
      {targets.length > 0 && (
        <button type="button" className="tl-review" title={REVIEW_TIP} data-tour="sync.review-clip" onClick={() => goTo(cycle(focusIdx, targets.length, 1))}>
          <DrawnText text={reviewBarText(targets.length, focusIdx)} />
        </button>
      )}
      <div className="tl-view" ref={view} onScroll={(e) => setScroll(e.currentTarget.scrollLeft)}>
        <div className={`tl-inner ${dense ? 'dense' : ''}`} style={{ width: HEADER_PX + area }}>
          <div className="tl-ruler" style={{ width: area }}>
            {ruler(S, z).map((t, i) => (
              <span key={i} className="tl-tick mono" style={{ left: HEADER_PX + t.t * pps }}>
                {t.label}
              </span>
            ))}
          </div>
          {model.pileWidth > 0 && (
            <div className="tl-pile" data-tour="sync.outofset" style={{ left: HEADER_PX + model.setEnd * pps, width: model.pileWidth * pps }} title="out of set" />
          )}
          {model.lanes.map((l) => (
            <Lane key={l.id} lane={l} height={laneH} pps={pps} area={area} project={p.project} viewport={viewport} focused={focusedId} onReview={p.onReview} running={running} />
          ))}
        </div>
      </div>
      {!p.loaded && <div className="tl-loading">Loading timeline…</div>}
    </section>
  );
}

function Lane(props: { lane: LaneModel; height: number; pps: number; area: number; project: string; viewport: Viewport; focused: string | null; onReview: (r: Result) => void; running: boolean }) {
  const { lane: l, height, pps, area } = props;
  const anchors = useMemo(
    () => l.blocks.filter((b) => !b.inPile && b.end !== null && ['auto_accepted', 'manual_override'].includes(b.result.status)).map((b) => [b.start, b.end!] as [number, number]),
    [l.blocks],
  );
  const fail = l.worst === 3;
  const ref = useRef<HTMLDivElement>(null);
  useBlockMotion(ref, l.blocks, props.running);
  return (
    <div className={`tl-lane lane-${l.kind} ${fail ? 'lane-failed' : ''}`} style={{ height }} data-lane={l.id} data-tour={l.kind === 'audio' && l.reference ? 'sync.lanes-audio' : undefined}>
      <div className="tl-lane-head">
        <span className="tl-badge mono">
          {l.badge}
          {fail ? ' · FIX' : ''}
        </span>
        <span className="tl-lane-name">
          <FitText text={l.name} />
          {l.tag && <span className="tl-tag">{l.tag}</span>}
        </span>
        <FitText className="tl-lane-sub" text={l.sub} title={null} />
        {l.note && <FitText className="tl-note" text={l.note.text} title={l.note.tip} />}
      </div>
      <div className="tl-lane-area" ref={ref} style={{ width: area }}>
        {l.ghosts.map((g) => (
          <div
            key={`g:${g.name}`}
            className={`tl-ghost ${g.estimated ? 'estimated' : ''}`}
            title={g.tooltip}
            data-ghost={g.name}
            style={{ left: g.start * pps, width: Math.max(6, g.duration * pps) }}
          >
            {Array.from({ length: g.bars }, (_, i) => (
              <i key={i} style={{ height: `${30 + ((i * 37) % 60)}%` }} />
            ))}
          </div>
        ))}
        {l.sourceBar && <div className="tl-source" style={{ left: l.sourceBar.start * pps, width: (l.sourceBar.end - l.sourceBar.start) * pps }} />}
        {l.durationPending && <span className="tl-pending">Duration pending</span>}
        {l.blocks.map((b, i) =>
          l.kind === 'audio' ? (
            <AudioBlock key={b.result.clip_id} b={b} first={i === 0} lane={l} pps={pps} height={height} project={props.project} viewport={props.viewport} onReview={props.onReview} />
          ) : (
            <ClipBlock key={b.result.clip_id} b={b} pps={pps} area={area} end={b.end === null || b.inPile ? b.end : blockEnd(b.start, b.end, anchors)} focused={props.focused === b.result.clip_id} onReview={props.onReview} />
          ),
        )}
      </div>
    </div>
  );
}

function ClipBlock(props: { b: BlockModel; pps: number; area: number; end: number | null; focused: boolean; onReview: (r: Result) => void }) {
  const { b, pps } = props;
  const box = blockBox(b.start, props.end, pps, props.area);
  const tone = b.legend ? LEGEND_TONE[b.legend] : null;
  return (
    <button
      type="button"
      className={`tl-block ${b.legend ? `st-${b.legend}` : 'st-sound'} ${box.pin ? 'pin' : ''} ${b.inPile ? 'in-pile' : ''} ${props.focused ? 'focused' : ''} ${tone?.animated ? 'traced' : ''}`}
      style={{ left: box.x, width: box.w, animationDelay: tone?.animated ? `${tracePhase(b.result.clip_id)}s` : undefined }}
      title={b.tooltip}
      aria-label={b.tooltip}
      data-clip={b.result.clip_id}
      aria-haspopup="dialog"
      onClick={() => props.onReview(b.result)}
    >
      {box.icon && <span className="tl-icon" aria-hidden="true" />}
      {!box.iconOnly && <FitText text={b.result.clip_name} title={null} />}
    </button>
  );
}

function AudioBlock(props: { b: BlockModel; first: boolean; lane: LaneModel; pps: number; height: number; project: string; viewport: Viewport; onReview: (r: Result) => void }) {
  const { b, pps, lane } = props;
  const x = b.start * pps;
  const w = Math.max(2, (b.end! - b.start) * pps);
  const color = b.result.status === 'pending_review' ? '#f6e7a1' : '#c9b8ff';
  return (
    <div className="tl-audio" style={{ left: x, width: w }} data-clip={b.result.clip_id}>
      <WaveTiles
        project={props.project}
        device={lane.id}
        clip={String(b.result.clip_name)}
        width={w}
        height={Math.max(16, props.height - 14)}
        secPerPx={1 / pps}
        x={x}
        clipStart={0}
        viewport={props.viewport}
        color={color}
      />
      <button
        type="button"
        className={`tl-audio-hit ${props.first && lane.reference ? 'reference' : ''}`}
        aria-label={`Review audio ${b.result.clip_name}`}
        title={lane.master ? 'Reference recording' : 'Review audio sync'}
        aria-haspopup="dialog"
        onClick={() => props.onReview(b.result)}
      />
    </div>
  );
}

/** New blocks land and moved blocks slide while snapshots arrive during a run. */
function useBlockMotion(ref: React.RefObject<HTMLDivElement | null>, blocks: readonly BlockModel[], running: boolean) {
  const last = useRef(new Map<string, { x: number; w: number }>());
  useLayoutEffect(() => {
    const host = ref.current;
    if (!host) return;
    const now = new Map<string, { x: number; w: number }>();
    const fresh: HTMLElement[] = [];
    const moved: { el: HTMLElement; dx: number }[] = [];
    for (const el of host.querySelectorAll<HTMLElement>('.tl-block')) {
      const id = el.dataset.clip!;
      const box = { x: el.offsetLeft, w: el.offsetWidth };
      now.set(id, box);
      const old = last.current.get(id);
      if (!old) fresh.push(el);
      else if (animates(old.x - box.x, old.w, box.w)) moved.push({ el, dx: old.x - box.x });
    }
    const had = last.current.size > 0;
    last.current = now;
    if (!running || !had || typeof host.animate !== 'function') return;
    const reduced = reducedMotion();
    const land = landing(fresh.length, reduced);
    fresh.forEach((el, i) =>
      el.animate([{ opacity: LAND_FROM_OPACITY }, { opacity: 1 }], { duration: land.duration, delay: land.delays[i], easing: EASE, fill: 'backwards' }),
    );
    const landsAt = fresh.length ? land.delays[fresh.length - 1] + land.duration : null;
    const slide = sliding(landsAt, reduced);
    for (const m of moved) m.el.animate([{ transform: `translateX(${m.dx}px)` }, { transform: 'none' }], { duration: slide.duration, delay: slide.delay, easing: EASE, fill: 'backwards' });
  }, [blocks, running, ref]);
}
