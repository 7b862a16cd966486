// A session waveform: the whole-session peaks coloured by frequency bands, the tempo lane under
// it, and the preparation texts while audio or the beat grid are not ready.
import { useEffect, useRef } from 'react';
import { bandColors, type Bands } from './bands';
import { fillColumns, type Levels } from './columns';
import { drawColumns } from './draw';
import { blockTicks, shadedRegions, tempoSteps, type TempoEntry } from './tempoLane';
import './waveform.css';

export interface BeatGrid {
  tempo_curve?: TempoEntry[];
  blocks?: { bars16?: number[]; bars32?: number[] };
  regions?: { start: number; end: number; state?: string }[];
}

export interface SessionWaveformProps {
  levels: Levels | null;
  bands: Bands | null;
  grid: BeatGrid | null;
  lengthSec: number;
  width: number;
  height: number;
  /** shown over the waveform while the audio is not prepared */
  prepText?: string | null;
  /** shown in the tempo lane while the grid is not ready */
  gridText?: string | null;
}

const PLAIN = '#c9b8ff';
const LANE_H = 34;

export function SessionWaveform(p: SessionWaveformProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext('2d');
    if (!c || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    const cols = Math.max(1, Math.round(p.width * dpr));
    c.width = cols;
    c.height = Math.round(p.height * dpr);
    ctx.clearRect(0, 0, c.width, c.height);
    let values: Float32Array | null = null;
    if (p.levels) {
      values = new Float32Array(cols);
      fillColumns(p.levels, values, 0, p.lengthSec / cols, 0);
    }
    drawColumns(ctx, values, c.width, c.height, PLAIN, p.bands ? bandColors(p.bands, cols) : null);
  }, [p.levels, p.bands, p.width, p.height, p.lengthSec]);

  const lane = p.grid?.tempo_curve?.length ? tempoSteps(p.grid.tempo_curve, p.lengthSec) : null;
  const x = (t: number) => (t / p.lengthSec) * p.width;
  return (
    <div className="session-wave" style={{ width: p.width }}>
      <div className="session-wave-peaks" style={{ position: 'relative', height: p.height }}>
        <canvas ref={canvas} style={{ width: p.width, height: p.height, display: 'block' }} />
        {!p.levels && p.prepText && <span className="session-wave-text">{p.prepText}</span>}
      </div>
      <svg className="tempo-lane" width={p.width} height={LANE_H} role="img" aria-label="Tempo">
        {shadedRegions(p.grid?.regions).map((r, i) => (
          <rect key={`r${i}`} x={x(r.start)} width={Math.max(0, x(r.end) - x(r.start))} y={0} height={LANE_H} fill="#ffffff10" />
        ))}
        {blockTicks(p.grid?.blocks).map((t, i) => (
          <line key={`t${i}`} x1={x(t)} x2={x(t)} y1={0} y2={LANE_H} stroke="#ffffff22" />
        ))}
        {lane?.steps.map((s, i) => {
          const y = LANE_H * (1 - s.h);
          return (
            <g key={`s${i}`}>
              <line x1={s.x0 * p.width} x2={s.x1 * p.width} y1={y} y2={y} stroke="#f2b84b" strokeWidth={1.5} />
              {s.label && (
                <text x={s.x0 * p.width + 2} y={Math.max(9, y - 2)} fontSize={9} fill="#f3e6c4">
                  {s.label}
                </text>
              )}
            </g>
          );
        })}
        {!lane && p.gridText && (
          <text x={6} y={LANE_H / 2 + 4} fontSize={11} fill="#8d8b86">
            {p.gridText}
          </text>
        )}
      </svg>
    </div>
  );
}
