// The timeline strip: the cut blocks on a canvas and the session waveform under them, with its
// own view (wheel zoom and Shift-wheel pan), so that moving the view redraws only the strip.
import { memo, useEffect, useRef, useState } from 'react';
import { TimelineWave, type WaveClip } from './TimelineWave';
import { drawTimeline, fitView, panView, zoomView, type DrawInput, type View } from './timelineView';

export const TIMELINE_HEIGHT = 96;
export const WAVE_HEIGHT = 44;

/** The screen's pointer handling, given the canvas x and the view it was drawn with. */
export interface TimelinePointer {
  down(e: React.PointerEvent<HTMLCanvasElement>, x: number, v: View): void;
  move(e: React.PointerEvent<HTMLCanvasElement>, x: number, v: View): void;
  up(): void;
}

/** What the strip draws (`end`: the scope's end, where the view stays inside) and its wiring. */
export interface CutsTimelineProps extends DrawInput {
  project: string;
  /** the set's length: the view fits it when it changes */
  fitTo: number;
  title: string;
  pointer: TimelinePointer;
  waveClips: readonly WaveClip[];
  hasReference: boolean;
}

export const CutsTimeline = memo(function CutsTimeline(p: CutsTimelineProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [tv, setTv] = useState<View>(() => fitView(0, 1, 800, TIMELINE_HEIGHT));
  const fittedFor = useRef<number>(-1);
  // the canvas's left edge, read when its box changes or the pointer comes in: reading it on
  // every wheel step would lay the page out again in each frame
  const left = useRef<number | null>(null);
  const xOf = (e: { clientX: number; currentTarget: Element }) => e.clientX - (left.current ??= e.currentTarget.getBoundingClientRect().left);
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const fit = () => {
      left.current = null;
      const w = c.clientWidth || 800;
      setTv((v) => (fittedFor.current === p.fitTo && v.width === w ? v : ((fittedFor.current = p.fitTo), fitView(0, Math.max(1, p.fitTo), w, TIMELINE_HEIGHT))));
    };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(c);
    return () => ro.disconnect();
  }, [p.fitTo]);

  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext('2d');
    if (!c || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    if (c.width !== Math.round(tv.width * dpr)) c.width = Math.round(tv.width * dpr);
    if (c.height !== Math.round(tv.height * dpr)) c.height = Math.round(tv.height * dpr);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    drawTimeline(ctx, tv, p);
  }, [tv, p.cuts, p.end, p.cameraIndex, p.cameraName, p.bars, p.drops, p.selected, p.workArea, p.playhead]); // eslint-disable-line react-hooks/exhaustive-deps -- drawn again when what the canvas shows changes, not for each new props object

  return (
    <>
      <canvas
        ref={canvas}
        className="cuts-canvas"
        aria-label="Timeline"
        title={p.title}
        onPointerEnter={() => (left.current = null)}
        onPointerDown={(e) => p.pointer.down(e, xOf(e), tv)}
        onPointerMove={(e) => p.pointer.move(e, xOf(e), tv)}
        onPointerUp={() => p.pointer.up()}
        onPointerCancel={() => p.pointer.up()}
        onWheel={(e) => {
          const x = xOf(e);
          if (e.shiftKey) setTv((v) => panView(v, e.deltaY || e.deltaX, p.end));
          else setTv((v) => zoomView(v, x, Math.exp(e.deltaY / 300), p.end));
        }}
      />
      <TimelineWave project={p.project} clips={p.waveClips} view={tv} height={WAVE_HEIGHT} hasReference={p.hasReference} />
    </>
  );
});
