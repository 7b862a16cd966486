// The video wall's commands. Outside the desktop program each wrapper returns its default and
// invokes nothing.
import { invoke, isDesktop } from './bridge';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface WallPlacement {
  rect: Rect;
  /** the window's inner height (0 when not positive) */
  page_height: number;
  /** the top of the page's main area, null when unknown */
  top_guard: number | null;
}

export interface LayoutCell {
  id: string;
  device_id: string;
  rect: Rect;
  role: CellRole;
}

export type CellRole = 'on_air' | 'hover' | 'idle' | 'program' | 'standby';

export interface WallLayout {
  view_rect: Rect | null;
  cells: LayoutCell[];
  holes: Rect[];
  scale: number;
  program_zoom: unknown[];
}

export interface LutEntry {
  path: string | null;
  hash: string | null;
  look_only_path: string | null;
}

export interface VideoCellStats {
  id: string;
  device_id: string;
  state: string;
  reason: string | null;
  source?: string | null;
}

export interface VideoStats {
  wall_real?: Rect | null;
  wall_fixups?: number;
  wall_last_fixup?: [number, number] | null;
  host_height?: number | null;
  wall_asked?: Rect | null;
  wall_base?: Rect | null;
  host_viewport_top?: number | null;
  host_safe_area_top?: number | null;
  cells?: VideoCellStats[];
  [k: string]: unknown;
}

export async function videoAvailable(): Promise<boolean> {
  if (!isDesktop()) return false;
  return (await invoke('video_available', {})) === true;
}

/** Resolves on success; rejects with the host's error. */
export async function videoAttach(p: WallPlacement): Promise<void> {
  if (!isDesktop()) return;
  await invoke('video_attach', { ...p });
}

export async function videoSetRect(p: WallPlacement): Promise<void> {
  if (!isDesktop()) return;
  await invoke('video_set_rect', { ...p });
}

/** The layout's keys are the command's arguments. */
export async function videoSetLayout(layout: WallLayout): Promise<void> {
  if (!isDesktop()) return;
  await invoke('video_set_layout', { ...layout });
}

export async function videoSetHidden(hidden: boolean): Promise<void> {
  if (!isDesktop()) return;
  await invoke('video_set_hidden', { hidden });
}

export async function videoDetach(): Promise<void> {
  if (!isDesktop()) return;
  await invoke('video_detach', {});
}

export async function videoSetPlayback(proxy: boolean, denom: number): Promise<boolean> {
  if (!isDesktop()) return false;
  return (await invoke('video_set_playback', { proxy, resolution_denom: denom })) === true;
}

export async function videoStats(): Promise<VideoStats | null> {
  if (!isDesktop()) return null;
  return (await invoke<VideoStats | null>('video_stats', {})) ?? null;
}

export async function videoSetLuts(luts: Record<string, LutEntry>, bypass: boolean): Promise<void> {
  if (!isDesktop()) return;
  try {
    await invoke('video_set_luts', { luts, bypass });
  } catch (e) {
    console.warn('[cuts] video_set_luts failed', e);
    throw e;
  }
}

/** Installs the reframe wire; resolves to the elapsed milliseconds. */
export async function videoSetReframe(reframe: unknown): Promise<number> {
  if (!isDesktop()) return 0;
  const t0 = performance.now();
  try {
    await invoke('video_set_reframe', { reframe });
  } catch (e) {
    console.warn('[cuts] video_set_reframe failed', e);
    throw e;
  }
  return performance.now() - t0;
}
