// A clip's waveform drawn in canvas tiles (≤ 1,024 CSS px, ≤ 16,384 device px each), only for
// tiles within one view width of the visible area and once the clip is within 200 px of the
// view. A tile redraws only when its key, window, zoom or the levels' version changes.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { drawColumns } from '../../../waveform/draw';
import { peaksStore, type PeaksStore } from '../../../waveform/peaksStore';

export const TILE_CSS_PX = 1_024;
export const MAX_DEVICE_PX = 16_384;

export interface Viewport {
  /** visible range in the lane area's px */
  left: number;
  width: number;
}

export interface WaveTilesProps {
  project: string;
  device: string;
  clip: string;
  /** block width and height in CSS px */
  width: number;
  height: number;
  /** seconds per CSS px */
  secPerPx: number;
  /** the block's left edge in lane-area px, and the seconds into the clip at that edge */
  x: number;
  clipStart: number;
  viewport: Viewport;
  color: string;
  store?: PeaksStore;
}

/** The tiles [x0, w] of a block that lie within one view width of the visible area. */
export function tilesToDraw(blockX: number, width: number, vp: Viewport, dpr: number): [number, number][] {
  const tile = Math.max(1, Math.min(TILE_CSS_PX, Math.floor(MAX_DEVICE_PX / Math.max(1, dpr))));
  const lo = vp.left - vp.width - blockX;
  const hi = vp.left + 2 * vp.width - blockX;
  const out: [number, number][] = [];
  for (let x = Math.max(0, Math.floor(lo / tile) * tile); x < Math.min(width, hi); x += tile) out.push([x, Math.min(tile, width - x)]);
  return out;
}

/** Tiles off screen (in the margin of one view width) redraw once the view has settled. */
export const MARGIN_DRAW_DELAY_MS = 150;

function Tile(props: { x: number; w: number; h: number; dpr: number; peaksKey: string; version: number; secPerPx: number; clipStart: number; color: string; store: PeaksStore; onUrgent: (u: number[]) => void; onScreen: boolean }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const drawn = useRef('');
  const { x, w, h, dpr, peaksKey, version, secPerPx, clipStart, color, store, onUrgent, onScreen } = props;
  function draw(c: HTMLCanvasElement, key: string) {
    drawn.current = key;
    const cols = Math.max(1, Math.min(MAX_DEVICE_PX, Math.round(w * dpr)));
    // resizing a canvas reallocates it: only when its size changed
    const rows = Math.max(1, Math.round(h * dpr));
    if (c.width !== cols) c.width = cols;
    if (c.height !== rows) c.height = rows;
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, c.width, c.height);
    const out = new Float32Array(cols);
    const fill = store.fill(peaksKey, out, clipStart + x * secPerPx, secPerPx / dpr, 0);
    drawColumns(ctx, fill ? out : null, c.width, c.height, color);
    if (fill && fill.urgent.size) onUrgent([...fill.urgent]);
  }
  useEffect(() => {
    const c = ref.current;
    if (!c) return;
    const key = [peaksKey, version, x, w, h, dpr, secPerPx, clipStart].join('|');
    if (drawn.current === key) return;
    if (!onScreen && drawn.current !== '') {
      const t = setTimeout(() => draw(c, key), MARGIN_DRAW_DELAY_MS);
      return () => clearTimeout(t);
    }
    draw(c, key);
  });
  return <canvas ref={ref} className="wave-tile" style={{ left: x, width: w, height: h }} />;
}

const MESSAGES: Record<string, string> = { loading: 'Preparing waveform…', pending: 'Preparing waveform…', idle: 'Preparing waveform…', 'no-audio': 'No audio' };

export function WaveTiles(p: WaveTilesProps) {
  const store = p.store ?? peaksStore;
  const host = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(false);
  const [lease, setLease] = useState<{ key: string; user: number } | null>(null);
  const urgent = useRef<number[]>([]);

  useEffect(() => {
    const el = host.current;
    if (!el || typeof IntersectionObserver === 'undefined') {
      setNear(true);
      return;
    }
    // the timeline's own scroll view is the root, so the 200 px margin reaches past its clip
    const io = new IntersectionObserver((es) => setNear(es.some((e) => e.isIntersecting)), { root: el.closest('.tl-view'), rootMargin: '200px' });
    io.observe(el);
    return () => io.disconnect();
  }, []);

  useEffect(() => {
    if (!near) return;
    const t = store.take({ project: p.project, device: p.device, clip: p.clip });
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the lease is the store's, held for the effect's life and released in its cleanup; the state only tells the render which key it holds
    setLease({ key: t.key, user: t.user });
    return () => {
      t.release();
      setLease(null);
    };
  }, [near, store, p.project, p.device, p.clip]);

  const key = lease?.key ?? '';
  const snap = useSyncExternalStore(
    (fn) => (key ? store.subscribe(key, fn) : () => {}),
    () => store.snapshot(key),
  );
  const version = useSyncExternalStore(
    (fn) => (key ? store.subscribe(key, fn) : () => {}),
    () => store.version(key),
  );

  // the view's focus: visible span of the clip, its centre and the chunks drawn from coarse values
  const visLo = Math.max(0, p.viewport.left - p.x);
  const visHi = Math.min(p.width, p.viewport.left + p.viewport.width - p.x);
  const visible = near && visHi > visLo;
  const spanA = p.clipStart + visLo * p.secPerPx;
  const spanB = p.clipStart + visHi * p.secPerPx;
  const report = (u: number[]) => {
    urgent.current = u;
    if (lease) store.setFocus(lease.key, lease.user, { visible, spans: visible ? [[spanA, spanB]] : [], centre: (spanA + spanB) / 2, urgent: u });
  };
  useEffect(() => {
    if (lease) store.setFocus(lease.key, lease.user, { visible, spans: visible ? [[spanA, spanB]] : [], centre: (spanA + spanB) / 2, urgent: urgent.current });
  }, [lease, store, visible, spanA, spanB]);

  const dpr = typeof window === 'undefined' ? 1 : window.devicePixelRatio || 1;
  const hasData = store.levels(key) !== null;
  const tiles = near && hasData ? tilesToDraw(p.x, p.width, p.viewport, dpr) : [];
  let message: string | null = null;
  let retry = false;
  if (snap.status === 'error') {
    message = snap.error === 'Waveform stopped.' ? 'Waveform stopped.' : 'Waveform failed';
    retry = true;
  } else if (!hasData && near) message = MESSAGES[snap.status] ?? null;
  return (
    <div ref={host} className="wave-tiles" data-peaks={snap.status}>
      {tiles.map(([x, w]) => (
        <Tile
          key={x}
          x={x}
          w={w}
          h={p.height}
          dpr={dpr}
          peaksKey={key}
          version={version}
          secPerPx={p.secPerPx}
          clipStart={p.clipStart}
          color={p.color}
          store={store}
          onUrgent={report}
          onScreen={p.x + x < p.viewport.left + p.viewport.width && p.x + x + w > p.viewport.left}
        />
      ))}
      {message && (
        <span className="wave-message">
          {message}
          {retry && (
            <button
              type="button"
              className="wave-retry"
              onClick={(e) => {
                e.stopPropagation();
                store.retry(key);
              }}
            >
              Retry
            </button>
          )}
        </span>
      )}
    </div>
  );
}
