// The program view's standby camera: the one that goes on air next within 3 s, registered
// with the wall so that its frames are ready at the cut.
export const STANDBY_WITHIN_S = 3;

export interface TimedDeviceCut {
  t_start_sec: number;
  device_id: string;
}

/**
 * The device of the first later cut to another camera (the rest of the current camera's run is
 * skipped) when it starts within 3 s of t; null otherwise.
 */
export function standbyDevice(cuts: readonly TimedDeviceCut[], t: number): string | null {
  let cur = -1;
  for (let i = 0; i < cuts.length; i++) if (cuts[i].t_start_sec <= t) cur = i;
  const current = cur >= 0 ? cuts[cur].device_id : null;
  for (let i = cur + 1; i < cuts.length; i++) {
    const c = cuts[i];
    if (c.device_id === current) continue;
    return c.t_start_sec - t <= STANDBY_WITHIN_S ? c.device_id : null;
  }
  return null;
}
