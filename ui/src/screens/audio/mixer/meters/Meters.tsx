// The master meter (L/R bars, ticks at −12 and −3, falling peak hold, readout, clip light) and
// the thinner strip meter, both read once per frame (every 500 ms with reduced motion).
import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { DrawnText } from '../../../../kit/DrawnText';
import { meterFraction, peakReadout, PeakHold, STOP_FALL_MS, METER_FLOOR } from './meterModel';

export type LevelReader = () => { l: number; r: number; clip: boolean } | null;

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

/** Runs `tick` now and then every frame, or every 500 ms with reduced motion; returns the stop. */
export function everyFrame(tick: () => void): () => void {
  let frame = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  if (reducedMotion()) timer = setInterval(tick, 500);
  else {
    const loop = () => {
      tick();
      frame = requestAnimationFrame(loop);
    };
    frame = requestAnimationFrame(loop);
  }
  tick();
  return () => {
    cancelAnimationFrame(frame);
    if (timer) clearInterval(timer);
  };
}

function useLevels(read: LevelReader, playing: boolean) {
  const [v, setV] = useState({ l: METER_FLOOR, r: METER_FLOOR, holdL: METER_FLOOR, holdR: METER_FLOOR, clip: false });
  const holds = useRef([new PeakHold(), new PeakHold()]);
  const stopAt = useRef<{ t: number; l: number; r: number } | null>(null);
  const reader = useEffectEvent(() => read());
  useEffect(() => {
    const tick = () => {
      const now = performance.now();
      let lv = reader();
      if (!playing) {
        // the bars fall to the floor over 400 ms
        stopAt.current ??= { t: now, l: v.l, r: v.r };
        const k = Math.min(1, (now - stopAt.current.t) / STOP_FALL_MS);
        lv = { l: stopAt.current.l + (METER_FLOOR - stopAt.current.l) * k, r: stopAt.current.r + (METER_FLOOR - stopAt.current.r) * k, clip: false };
      } else stopAt.current = null;
      const l = lv?.l ?? METER_FLOOR;
      const r = lv?.r ?? METER_FLOOR;
      const [hl, hr] = holds.current;
      const holdL = hl.update(l, now, !!lv?.clip);
      const holdR = hr.update(r, now, !!lv?.clip);
      setV({ l, r, holdL, holdR, clip: hl.clip(now) || hr.clip(now) });
    };
    return everyFrame(tick);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the fall starts from the bars as last drawn: a new frame loop only when playing starts or stops
  }, [playing]);
  const resetClip = () => holds.current.forEach((h) => h.resetClip());
  return { v, resetClip };
}

export function MasterMeter({ read, playing }: { read: LevelReader; playing: boolean }) {
  const { v, resetClip } = useLevels(read, playing);
  const bar = (db: number, hold: number, side: string) => (
    <div className="meter-bar" data-side={side}>
      <div className="meter-fill" style={{ width: `${meterFraction(db) * 100}%` }} />
      <div className="meter-hold" style={{ left: `${meterFraction(hold) * 100}%` }} />
    </div>
  );
  return (
    <div className="master-meter" data-tour="mix.master" aria-label="Master meter">
      <div className="meter-bars">
        {bar(v.l, v.holdL, 'L')}
        {bar(v.r, v.holdR, 'R')}
        <span className="meter-tick" style={{ left: `${meterFraction(-12) * 100}%` }} />
        <span className="meter-tick" style={{ left: `${meterFraction(-3) * 100}%` }} />
      </div>
      <span className="meter-readout">
        <DrawnText text={peakReadout(Math.max(v.holdL, v.holdR))} />
      </span>
      <button type="button" className={`clip-light${v.clip ? ' lit' : ''}`} onClick={resetClip} aria-label="Clip light">
        CLIP
      </button>
    </div>
  );
}

export function StripMeter({ read, playing }: { read: LevelReader; playing: boolean }) {
  const { v, resetClip } = useLevels(read, playing);
  return (
    <div className="strip-meter">
      <div className="strip-meter-bar">
        <div className="meter-fill" style={{ height: `${meterFraction(v.l) * 100}%` }} />
      </div>
      <div className="strip-meter-bar">
        <div className="meter-fill" style={{ height: `${meterFraction(v.r) * 100}%` }} />
      </div>
      <button type="button" className={`clip-dot${v.clip ? ' lit' : ''}`} onClick={resetClip} aria-label="Channel clip light" />
    </div>
  );
}
