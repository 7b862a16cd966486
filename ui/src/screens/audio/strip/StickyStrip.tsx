// The sticky strip: the session's tracks and drops over a position bar with the playhead, the
// transport and the master meter. A track plays from its first drop; clicking the playing
// track pauses or resumes; seeking while paused locates, dragging scrubs.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { formatTime } from '../../../lib/format';
import type { MixPlayback } from '../../../mixplay/select';
import { trackStart, type Track } from '../djfeed/djfeed';
import { MasterMeter, type LevelReader } from '../mixer/meters/Meters';

export function StickyStrip({
  title,
  playback,
  playing,
  tracks,
  drops,
  length,
  meter,
}: {
  title: string;
  playback: MixPlayback;
  playing: boolean;
  tracks: Track[];
  drops: number[];
  length: number;
  meter: LevelReader;
}) {
  const [pos, setPos] = useState(0);
  const [current, setCurrent] = useState<number | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  useEffect(() => {
    let f = 0;
    const loop = () => {
      setPos(playback.currentTime());
      f = requestAnimationFrame(loop);
    };
    f = requestAnimationFrame(loop);
    return () => cancelAnimationFrame(f);
  }, [playback]);
  const len = Math.max(1, length);
  const at = (e: { clientX: number }) => {
    const r = bar.current!.getBoundingClientRect();
    return Math.max(0, Math.min(len, ((e.clientX - r.left) / r.width) * len));
  };
  const seek = (t: number) => {
    setPos(t);
    playback.seek(t);
  };
  const key = (e: KeyboardEvent) => {
    const t = playback.currentTime();
    if (e.key === 'ArrowRight' || e.key === 'ArrowUp') seek(Math.min(len, t + 5));
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') seek(Math.max(0, t - 5));
    else if (e.key === 'Home') seek(0);
    else if (e.key === 'End') seek(len);
    else return;
    e.preventDefault();
  };
  const sorted = [...tracks].sort((a, b) => a.start_time - b.start_time);
  return (
    <div className="sticky-strip" data-tour="setlist.player">
      <div className="strip-transport">
        <button type="button" className="transport-play" aria-label={playing ? 'Pause' : 'Play'} onClick={() => playback.toggle()}>
          {playing ? '❚❚' : '▶'}
        </button>
        <span className="transport-time">{formatTime(pos)}</span>
        <span className="transport-title">{title}</span>
      </div>
      <div
        ref={bar}
        className="strip-timeline"
        data-tour="setlist.timeline"
        role="slider"
        tabIndex={0}
        aria-label="Position"
        aria-valuemin={0}
        aria-valuemax={Math.round(len)}
        aria-valuenow={Math.round(pos)}
        onKeyDown={key}
        onPointerDown={(e: PointerEvent) => {
          dragging.current = true;
          (e.target as Element).setPointerCapture?.(e.pointerId);
          seek(at(e));
        }}
        onPointerMove={(e) => {
          if (!dragging.current) return;
          const t = at(e);
          setPos(t);
          playback.scrub(t);
        }}
        onPointerUp={() => (dragging.current = false)}
      >
        {sorted.map((t, i) => (
          <button
            key={`${t.start_time}-${t.title}`}
            type="button"
            className={`strip-track${current === i ? ' current' : ''}`}
            style={{ left: `${(t.start_time / len) * 100}%`, width: `${((t.end_time - t.start_time) / len) * 100}%` }}
            title={t.title}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={() => {
              if (current === i) playback.toggle();
              else {
                setCurrent(i);
                playback.play(trackStart(sorted, i, drops));
              }
            }}
          >
            {t.title}
          </button>
        ))}
        {drops.map((d) => (
          <span key={d} className="strip-drop" style={{ left: `${(d / len) * 100}%` }} />
        ))}
        <span className="strip-playhead" style={{ left: `${(Math.min(pos, len) / len) * 100}%` }} />
      </div>
      <MasterMeter read={meter} playing={playing} />
    </div>
  );
}
