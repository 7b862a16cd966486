// The sticky strip: the session waveform of the beat grid source with its colour bands and
// tempo lane, the tracks laid over it with movable start markers, the drops, the playhead, the
// transport and the master meter. A track plays from its first drop; clicking the playing track
// pauses or resumes; seeking while paused locates, dragging scrubs. Other sections draw their
// own layers over the waveform through `layers`.
import { useEffect, useEffectEvent, useRef, useState, useSyncExternalStore, type ComponentPropsWithRef, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { Pause, Play } from '../../../kit/icons';
import { FitText } from '../../../kit/FitText';
import { formatTime } from '../../../lib/format';
import type { MixPlayback } from '../../../mixplay/select';
import { ShownPosition } from '../../../mixplay/shownPosition';
import type { Bands } from '../../../waveform/bands';
import type { Levels } from '../../../waveform/columns';
import { SessionWaveform, type BeatGrid } from '../../../waveform/SessionWaveform';
import { trackStart, type Track } from '../djfeed/djfeed';
import { MasterMeter, type LevelReader } from '../mixer/meters/Meters';
import { nudgeStart, placeStart, type SessionDrop } from './geometry';
import type { TrackMoves } from './trackMoves';

export const WAVE_H = 56;

/** Runs `read` every frame and keeps only what changed, so the strip itself never re-renders for the clock. */
function useEveryFrame<T>(read: () => T): T {
  const [v, setV] = useState(read);
  const frame = useEffectEvent(() => setV(read()));
  useEffect(() => {
    let f = 0;
    const loop = () => {
      frame();
      f = requestAnimationFrame(loop);
    };
    f = requestAnimationFrame(loop);
    return () => cancelAnimationFrame(f);
  }, []);
  return v;
}

function TransportTime({ position }: { position: () => number }) {
  return <span className="transport-time">{useEveryFrame(() => formatTime(position()))}</span>;
}

/** The playhead. */
function Playhead({ position, x }: { position: () => number; x: (t: number) => number }) {
  const t = useEveryFrame(() => Math.round(position() * 10) / 10);
  return <span className="strip-playhead" style={{ left: x(t) }} />;
}

type BarProps = Omit<ComponentPropsWithRef<'div'>, 'role' | 'aria-valuenow' | 'aria-valuetext' | 'aria-valuemin' | 'aria-valuemax'>;

/**
 * The position bar: a slider whose value is the clock in whole seconds and its time. Only the bar
 * itself follows the clock; its content is made by the strip and is not drawn again for it.
 */
function PositionBar({ position, length, children, ...rest }: BarProps & { position: () => number; length: number }) {
  const now = useEveryFrame(() => Math.max(0, Math.min(length, Math.round(position()))));
  return (
    <div {...rest} role="slider" aria-valuemin={0} aria-valuemax={length} aria-valuenow={now} aria-valuetext={formatTime(now)}>
      {children}
    </div>
  );
}

/** Where a layer draws: the waveform's size and the time axis. */
export interface StripGeometry {
  lengthSec: number;
  width: number;
  height: number;
  x(t: number): number;
}

export interface StripWave {
  levels: Levels | null;
  bands: Bands | null;
  grid: BeatGrid | null;
  prepText: string | null;
  gridText: string | null;
}

export function StickyStrip({
  title,
  playback,
  playing,
  tracks,
  drops,
  beats,
  length,
  meter,
  wave,
  moves,
  onWidth,
  layers,
}: {
  title: string;
  playback: MixPlayback;
  playing: boolean;
  tracks: Track[];
  drops: SessionDrop[];
  beats: number[];
  length: number;
  meter: LevelReader;
  wave: StripWave;
  moves: TrackMoves;
  /** the waveform's width in CSS px, for the band request */
  onWidth?: (w: number) => void;
  /** layers drawn over the waveform, under the tracks */
  layers?: (g: StripGeometry) => ReactNode;
}) {
  const [current, setCurrent] = useState<number | null>(null);
  const [width, setWidth] = useState(0);
  const [drag, setDrag] = useState<{ i: number; t: number } | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const scrubbing = useRef(false);
  useSyncExternalStore(moves.subscribe, () => moves.version);
  // a position the user just chose shows at once, before the clock follows it
  const [shown] = useState(() => new ShownPosition());
  const position = () => shown.read(() => playback.currentTime());
  useEffect(() => {
    const el = bar.current;
    if (!el) return;
    const measure = () => setWidth(Math.max(0, Math.floor(el.clientWidth)));
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    if (width > 0) onWidth?.(width);
  }, [width, onWidth]);

  const len = Math.max(1, length);
  const x = (t: number) => (t / len) * width;
  const at = (e: { clientX: number }) => {
    const r = bar.current!.getBoundingClientRect();
    return Math.max(0, Math.min(len, ((e.clientX - r.left) / r.width) * len));
  };
  const seek = (t: number) => {
    shown.choose(t, playback.seek(t));
  };
  const key = (e: KeyboardEvent) => {
    // from where the bar stands: a move the engine has not answered yet counts
    const t = position();
    if (e.key === 'ArrowRight' || e.key === 'ArrowUp') seek(Math.min(len, t + 5));
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') seek(Math.max(0, t - 5));
    else if (e.key === 'Home') seek(0);
    else if (e.key === 'End') seek(len);
    else return;
    e.preventDefault();
  };
  const sorted = [...tracks].sort((a, b) => a.start_time - b.start_time);
  const dropTimes = drops.map((d) => d.t);
  const shownStart = (t: Track, i: number) => (drag?.i === i ? drag.t : moves.shown(String(t.title ?? ''), t.start_time));
  const markerKey = (t: Track, e: KeyboardEvent) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    e.stopPropagation();
    const title = String(t.title ?? '');
    const from = moves.shown(title, t.start_time);
    const to = nudgeStart(from, t.end_time, e.key === 'ArrowLeft' ? -1 : 1, e.shiftKey);
    if (to !== from) moves.move(title, t.start_time, to);
  };
  const geometry: StripGeometry = { lengthSec: len, width, height: WAVE_H, x };

  return (
    <div className="sticky-strip" data-tour="setlist.player">
      <div className="strip-transport">
        <button type="button" className="transport-play" aria-label={playing ? 'Pause' : 'Play'} onClick={() => playback.toggle()}>
          {playing ? <Pause aria-hidden="true" weight="fill" /> : <Play aria-hidden="true" weight="fill" />}
        </button>
        <TransportTime position={position} />
        <FitText className="transport-title" text={title} />
      </div>
      <PositionBar
        ref={bar}
        position={position}
        length={Math.round(len)}
        className="strip-timeline"
        data-tour="setlist.timeline"
        tabIndex={0}
        aria-label="Position"
        onKeyDown={key}
        onPointerDown={(e: PointerEvent) => {
          scrubbing.current = true;
          (e.target as Element).setPointerCapture?.(e.pointerId);
          seek(at(e));
        }}
        onPointerMove={(e) => {
          if (!scrubbing.current) return;
          const t = at(e);
          shown.choose(t, playback.scrub(t));
        }}
        onPointerUp={() => (scrubbing.current = false)}
      >
        {width > 0 && (
          <SessionWaveform levels={wave.levels} bands={wave.bands} grid={wave.grid} lengthSec={len} width={width} height={WAVE_H} prepText={wave.prepText} gridText={wave.gridText} />
        )}
        <div className="strip-over" style={{ height: WAVE_H }}>
          {width > 0 && layers?.(geometry)}
          <div className="strip-drops" data-tour="bangers.drops">
            {drops.map((d) => (
              <span key={d.t} className="strip-drop" style={{ left: x(d.t) }} />
            ))}
          </div>
          {sorted.map((t, i) => {
            const s = shownStart(t, i);
            const w = Math.max(0, x(t.end_time) - x(s));
            const name = String(t.title ?? '');
            return (
              <div key={`${i}:${name}`} className={`strip-track${current === i ? ' current' : ''}`} style={{ left: x(s), width: w }}>
                <button
                  type="button"
                  className="strip-track-play"
                  title={name}
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={() => {
                    if (current === i) playback.toggle();
                    else {
                      setCurrent(i);
                      playback.play(trackStart(sorted, i, dropTimes));
                    }
                  }}
                >
                  <FitText text={name} title={null} />
                </button>
                <span
                  className="strip-marker"
                  data-tour={i === 0 ? 'setlist.pin' : undefined}
                  role="slider"
                  tabIndex={0}
                  aria-label={`Start of ${name}`}
                  aria-valuemin={0}
                  aria-valuemax={Math.round(t.end_time)}
                  aria-valuenow={s}
                  aria-valuetext={formatTime(s)}
                  onKeyDown={(e) => markerKey(t, e)}
                  onPointerDown={(e) => {
                    e.stopPropagation();
                    (e.target as Element).setPointerCapture?.(e.pointerId);
                    setDrag({ i, t: s });
                  }}
                  onPointerMove={(e) => {
                    if (drag?.i !== i) return;
                    setDrag({ i, t: placeStart(at(e), t.end_time, beats, e.shiftKey) });
                  }}
                  onPointerUp={() => {
                    if (drag?.i !== i) return;
                    setDrag(null);
                    if (drag.t !== moves.shown(name, t.start_time)) moves.move(name, t.start_time, drag.t);
                  }}
                />
              </div>
            );
          })}
        </div>
        <Playhead position={position} x={(t) => x(Math.min(t, len))} />
      </PositionBar>
      <MasterMeter read={meter} playing={playing} />
    </div>
  );
}
