// The EQ graph: log frequency axis 20 Hz–20 kHz, ±24 dB, the summed curve at 128 points, band
// pins that drag, wheel, and take the arrow keys; a double-click on the background adds a band.
// The thumbnail is the same curve, −18..+6 dB at 24 points.
import { useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import type { EqBand } from '../../../../mixplay/wire';
import { addBand, bandLabel, clampBand, GAIN, hasGain, nudgeBand, wheelBand } from './bands';
import { curvePoints, freqToX, xToFreq } from './response';
import { useGesture } from '../gesture';

export const W = 800;
export const H = 220;
export const MARGIN = 28;
const BOX = { x: MARGIN, y: MARGIN, w: W - 2 * MARGIN, h: H - 2 * MARGIN };
const dbToY = (db: number) => BOX.y + ((GAIN.max - db) / (GAIN.max - GAIN.min)) * BOX.h;
const yToDb = (y: number) => GAIN.max - ((y - BOX.y) / BOX.h) * (GAIN.max - GAIN.min);

const path = (pts: [number, number][]) => pts.map(([x, y], i) => `${i ? 'L' : 'M'}${x.toFixed(1)},${y.toFixed(1)}`).join('');

export function EqThumb({ bands, width = 66, height = 26 }: { bands: EqBand[]; width?: number; height?: number }) {
  const pts = curvePoints(bands, 24, { x: 1, y: 1, w: width - 2, h: height - 2 }, 6, -18);
  return (
    <svg className="eq-thumb" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
      <line x1={0} x2={width} y1={1 + ((6 - 0) / 24) * (height - 2)} y2={1 + ((6 - 0) / 24) * (height - 2)} className="eq-zero" />
      <path d={path(pts)} className="eq-curve" />
    </svg>
  );
}

export function EqGraph({
  bands,
  locked,
  spectrum,
  onChange,
  onGesture,
}: {
  bands: EqBand[];
  locked: boolean;
  spectrum?: number[] | null;
  onChange: (bands: EqBand[], gesture?: 'start' | 'move' | 'end') => void;
  onGesture?: (phase: 'start' | 'end') => void;
}) {
  const svg = useRef<SVGSVGElement>(null);
  const [drag, setDrag] = useState<number | null>(null);
  const toUnits = (e: { clientX: number; clientY: number }) => {
    const r = svg.current!.getBoundingClientRect();
    return { x: ((e.clientX - r.left) / r.width) * W, y: ((e.clientY - r.top) / r.height) * H };
  };
  const set = (i: number, b: EqBand, phase?: 'start' | 'move' | 'end') => onChange(bands.map((x, j) => (j === i ? clampBand(b) : x)), phase);
  // an arrow key pressed or held on a pin is one gesture, up to the key's release
  const keys = useGesture((phase) => onGesture?.(phase));
  const pinKey = (i: number) => (e: KeyboardEvent) => {
    if (locked) return;
    if (e.key === 'Delete' || e.key === 'Backspace') onChange(bands.filter((_, j) => j !== i));
    else if (e.key.startsWith('Arrow')) {
      keys.begin();
      set(i, nudgeBand(bands[i], e.key, e.shiftKey), 'move');
    } else return;
    e.preventDefault();
  };
  const move = (e: PointerEvent) => {
    if (drag === null) return;
    const { x, y } = toUnits(e);
    const b = bands[drag];
    set(drag, { ...b, freq: xToFreq(x, BOX.x, BOX.w), ...(hasGain(b.type) ? { gain_db: Math.round(yToDb(y) * 10) / 10 } : {}) }, 'move');
  };
  const spec = spectrum && spectrum.length ? spectrum : null;
  return (
    <svg
      ref={svg}
      className="eq-graph"
      viewBox={`0 0 ${W} ${H}`}
      role="group"
      aria-label="EQ curve"
      onDoubleClick={(e) => {
        if (locked || e.target !== e.currentTarget && !(e.target as Element).classList.contains('eq-bg')) return;
        const { x, y } = toUnits(e);
        const next = addBand(bands, { freq: xToFreq(x, BOX.x, BOX.w), gain_db: Math.round(yToDb(y) * 10) / 10 });
        if (next) onChange(next);
      }}
      onPointerMove={move}
      onPointerUp={() => {
        if (drag !== null) {
          setDrag(null);
          onGesture?.('end');
        }
      }}
    >
      <rect className="eq-bg" x={BOX.x} y={BOX.y} width={BOX.w} height={BOX.h} />
      {spec && (
        <path
          className="eq-spectrum"
          d={path(spec.map((v, i) => [BOX.x + (BOX.w * i) / (spec.length - 1), BOX.y + BOX.h - (Math.max(0, Math.min(255, v)) / 255) * BOX.h]))}
        />
      )}
      {[100, 1000, 10000].map((f) => (
        <g key={f}>
          <line className="eq-grid" x1={freqToX(f, BOX.x, BOX.w)} x2={freqToX(f, BOX.x, BOX.w)} y1={BOX.y} y2={BOX.y + BOX.h} />
          <text className="eq-label" x={freqToX(f, BOX.x, BOX.w)} y={H - 8} textAnchor="middle">
            {f >= 1000 ? `${f / 1000}k` : f}
          </text>
        </g>
      ))}
      {[-24, -12, 0, 12, 24].map((db) => (
        <g key={db}>
          <line className={db === 0 ? 'eq-grid eq-zero' : 'eq-grid'} x1={BOX.x} x2={BOX.x + BOX.w} y1={dbToY(db)} y2={dbToY(db)} />
          <text className="eq-label" x={BOX.x - 4} y={dbToY(db) + 4} textAnchor="end">
            {db > 0 ? `+${db}` : db}
          </text>
        </g>
      ))}
      <path className="eq-curve" d={path(curvePoints(bands, 128, BOX, GAIN.max, GAIN.min))} />
      {bands.map((b, i) => (
        <circle
          key={i}
          className="eq-pin"
          data-band={i}
          cx={freqToX(b.freq, BOX.x, BOX.w)}
          cy={dbToY(hasGain(b.type) ? (b.gain_db ?? 0) : 0)}
          r={9}
          tabIndex={0}
          role="slider"
          aria-label={`${bandLabel(b.type)} ${Math.round(b.freq)} Hz`}
          aria-valuenow={Math.round(b.freq)}
          onKeyDown={pinKey(i)}
          onKeyUp={keys.handlers.onKeyUp}
          onBlur={keys.handlers.onBlur}
          onWheel={(e) => !locked && set(i, wheelBand(b, e.deltaY))}
          onPointerDown={(e) => {
            if (locked) return;
            (e.target as Element).setPointerCapture?.(e.pointerId);
            setDrag(i);
            onGesture?.('start');
          }}
        />
      ))}
    </svg>
  );
}
