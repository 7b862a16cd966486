// The header's spectrum while playing: 64 bars of the master, redrawn every frame (every
// 500 ms with reduced motion).
import { useEffect, useEffectEvent, useRef } from 'react';
import { BAND_COUNT } from '../../../../engine/meters';
import { spectrumBars } from '../spectrum';
import { everyFrame } from './Meters';

export type SpectrumReader = () => { bins: Uint8Array; nyquist: number } | null;

const W = 160;
const H = 22;

export function Spectrum({ read }: { read: SpectrumReader }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const reader = useEffectEvent(() => read());
  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext('2d');
    if (!c || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = W * dpr;
    c.height = H * dpr;
    const draw = () => {
      const r = reader();
      const bars = r ? spectrumBars(r.bins, r.nyquist) : new Array<number>(BAND_COUNT).fill(0);
      ctx.clearRect(0, 0, c.width, c.height);
      const bw = c.width / BAND_COUNT;
      ctx.fillStyle = '#8fb4ff';
      bars.forEach((v, i) => {
        const h = Math.max(dpr, v * c.height);
        ctx.fillRect(i * bw + dpr * 0.5, c.height - h, Math.max(dpr, bw - dpr), h);
      });
    };
    return everyFrame(draw);
  }, []);
  return <canvas ref={canvas} className="mix-spectrum" role="img" aria-label="Master spectrum" style={{ width: W, height: H }} />;
}
