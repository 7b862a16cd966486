// Clip tooltips (also the blocks' accessible names).
import type { Result } from '../run/liveResults';
import { signedTime } from './geometry';
import { SHORT_STATUS } from './legend';

export function clipTooltip(r: Result, inPile: boolean, fps: number): string {
  const n = r.clip_name;
  switch (r.status) {
    case 'out_of_set':
      return `${n} · outside the set (camera clock puts it before/after the audio)`;
    case 'unhooked':
      return `${n} · inside the set: audio match failed, position estimated from camera clock`;
    case 'clock_positioned':
      return `${n} · positioned from the camera clock (~±1s), verify it`;
    case 'parked':
      return `${n} · parked (engine could not place it and has no clock estimate)`;
    case 'clockmark_positioned':
      return `${n} · CLOCKMARK-positioned · ${r.clockmark_offset_frames ?? r.offset_frames}fr`;
  }
  if (inPile) return `${n} · out of set (offset past master end)`;
  const score = Number(r.standard_score) || 0;
  return `${n} · ${SHORT_STATUS[r.status] ?? r.status} · ${signedTime(Number(r.offset_frames) || 0, fps)} · score ${score.toFixed(1)}`;
}
