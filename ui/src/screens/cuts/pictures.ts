// What the Cuts screen gives the camera grids and the wall: its cameras with their placed clips,
// and the ask being edited in the reframe inspector as the wire's live entry.
import type { ReframeAsk } from '../../geometry/reframe';
import type { ReframeLive } from '../../geometry/reframeWire';
import type { GridCamera } from '../../grids/gridModel';
import { cutSampleSpan } from '../../lib/frames';
import type { CameraInfo } from './model/project';
import { PLACED_STATUSES, type PlacedClip } from './model/scope';
import type { Cut } from './model/types';
import { turnedAspect } from './reframe/reframeModel';

/**
 * The grid's cameras in wall order: each with its placed clips by start, and the first clip's
 * turned aspect. A proxy round above 0 (proxies made or linked since the screen opened) goes into
 * every clip's source address, so the page grid reads the sources again.
 */
export function gridCameras(cameras: readonly CameraInfo[], clips: readonly PlacedClip[], proxyRound = 0): GridCamera[] {
  return cameras.map((cam) => {
    const own = clips
      .filter((c) => c.device_id === cam.id && PLACED_STATUSES.has(c.status) && c.clip_name && c.end_sec > c.start_sec)
      .sort((a, b) => a.start_sec - b.start_sec);
    const first = own.find((c) => c.size);
    return {
      deviceId: cam.id,
      name: cam.name,
      clips: own.map((c) => ({ name: c.clip_name!, startSec: c.start_sec, sourceInSec: 0, durationSec: c.end_sec - c.start_sec, rotation: c.rotation ?? 0, ...(proxyRound > 0 ? { proxyAttempt: proxyRound } : {}) })),
      aspect: (first?.size ? turnedAspect(first.size, first.rotation ?? 0) : null) ?? 16 / 9,
    };
  });
}

/**
 * The live entry while a reframe gesture runs: the camera's ask over an open range in camera
 * scope, or over the selected cut's samples in cut scope.
 */
export function liveEntry(cuts: readonly Cut[], selected: number, scope: 'camera' | 'cut', ask: ReframeAsk, endSec: number, frameRate: number): ReframeLive | null {
  const cut = cuts[selected];
  if (!cut) return null;
  if (scope === 'camera') return { device_id: cut.device_id, start_sample: null, end_sample: null, ask };
  const { start, end } = cutSampleSpan(cuts, selected, endSec, frameRate);
  return { device_id: cut.device_id, start_sample: start, end_sample: end, ask };
}

export const clipKey = (device: string, clip: string) => `${device}\u0000${clip}`;

/** The placed clips with the rotations the backend answered for turned clips. */
export function withRotations(clips: PlacedClip[], turned: Readonly<Record<string, number>>): PlacedClip[] {
  if (!Object.keys(turned).length) return clips;
  return clips.map((c) => {
    const r = c.clip_name ? turned[clipKey(c.device_id, c.clip_name)] : undefined;
    return r === undefined ? c : { ...c, rotation: r };
  });
}
