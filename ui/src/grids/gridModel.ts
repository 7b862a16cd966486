// What both grids are given and the shared helpers: the box size, the on-air camera and the
// layout of the cells.
import { useEffect, useState, type RefObject } from 'react';
import type { TransportClock } from '../engine/clock';
import type { ProgramZoomSpan } from '../geometry/programZoom';
import type { ReframeWire } from '../geometry/reframeWire';
import type { WallApi } from '../wall/useWallController';
import type { CellNote } from './cellTexts';
import type { ClickMeaning, ProxyState, ZoomLink } from './CellFurniture';
import { cellSize, gridColumns, sizeClass, type SizeClass } from './gridGeometry';
import type { GridClip } from './pool';
import type { TimedDeviceCut } from './standby';

export interface GridCamera {
  deviceId: string;
  name: string;
  clips: GridClip[];
  /** display aspect of the camera's clips (16/9 when unknown) */
  aspect?: number;
  weight?: number;
  /** the web view cannot play this camera's originals */
  webviewPlayable?: boolean;
  mixed?: boolean;
  zoomLink?: ZoomLink | null;
  note?: CellNote | null;
  proxyOutdated?: boolean;
  proxy?: ProxyState;
}

export interface JobLike {
  kind?: string;
  state?: string;
  phase?: string | null;
  label?: string;
}

export interface GridProps {
  /** the grid element's id; cell ids derive from it */
  id: string;
  layout: 'mosaic' | 'stack';
  project: string;
  cameras: GridCamera[];
  cuts: TimedDeviceCut[];
  /** the screen's session time, seconds */
  time: number;
  playing: boolean;
  scrubbing?: boolean;
  active: boolean;
  clock: TransportClock;
  wall: WallApi;
  reframe?: ReframeWire | null;
  programZoom?: ProgramZoomSpan[];
  clickMeaning?: ClickMeaning;
  onCellClick?: (deviceId: string) => void;
  jobs?: JobLike[];
  onZoomLink?: (deviceId: string, link: ZoomLink | null) => void;
  onGenerateProxy?: (deviceId: string) => void;
  /** a camera's cell note changed (null: none to show) */
  onNote?: (deviceId: string, note: CellNote | null) => void;
  /** a clip turned from the cell's menu, with the rotation the backend answered */
  onClipRotated?: (deviceId: string, clip: string, rotation: number) => void;
  onFullScreen?: () => void;
}

/** The camera on air at t: the last cut starting at or before it. */
export function onAirDevice(cuts: readonly TimedDeviceCut[], t: number): string | null {
  let d: string | null = null;
  for (const c of cuts) if (c.t_start_sec <= t) d = c.device_id;
  return d;
}

export function useBoxSize(ref: RefObject<Element | null>): { width: number; height: number } {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const read = () => {
      const r = el.getBoundingClientRect();
      setSize((s) => (s.width === r.width && s.height === r.height ? s : { width: r.width, height: r.height }));
    };
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

export interface CellPlacement {
  columns: number;
  rows: number;
  width: number;
  height: number;
  size: SizeClass;
}

/** Columns, rows and the 16:9 cell size of a grid of n cells in a box. */
export function placeCells(n: number, box: { width: number; height: number }): CellPlacement | null {
  if (!(box.width > 0 && box.height > 0)) return null;
  const { columns, rows } = gridColumns(Math.max(1, n), box.width / box.height);
  const s = cellSize(columns, rows, box.width, box.height);
  if (!s) return null;
  return { columns, rows, ...s, size: sizeClass(s.width) };
}
