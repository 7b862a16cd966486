// The mixer's values and texts.

export const FADER = { min: -36, max: 12, step: 0.5 };
export const PAN = { min: -1, max: 1, step: 0.05 };
export const TRIM = { min: -12, max: 36, step: 0.5 };
export const LIMITER_ON_DB = -1;

export const ROLES: { value: string; label: string }[] = [
  { value: 'deckline', label: 'DJ feed' },
  { value: 'ambient', label: 'Ambient' },
  { value: 'camera-shotgun', label: 'Shotgun' },
  { value: 'camera-internal', label: 'Cam internal' },
];
export const VENUES: { value: string; label: string }[] = [
  { value: 'club', label: 'Club' },
  { value: 'warehouse', label: 'Warehouse' },
  { value: 'festival', label: 'Festival' },
  { value: 'open-air', label: 'Open air' },
];
export const venueLabel = (v: string | undefined) => VENUES.find((x) => x.value === v)?.label ?? v ?? '';

/** A value on a slider's step inside its limits. */
export function snap(v: number, r: { min: number; max: number; step: number }): number {
  const s = Math.round(v / r.step) * r.step;
  return Math.min(r.max, Math.max(r.min, Number(s.toFixed(4))));
}

/** "+0.0 dB", "−1.0 dB": a sign, one decimal, " dB". */
export function fmtDb(db: number): string {
  const r = Math.round(db * 10) / 10;
  return `${r < 0 ? '−' : '+'}${Math.abs(r).toFixed(1)} dB`;
}

/** "C", or "L"/"R" and the percentage. */
export function panText(pan: number): string {
  const n = Math.round(Math.abs(pan) * 100);
  if (n === 0) return 'C';
  return `${pan < 0 ? 'L' : 'R'}${n}`;
}

export const limiterTooltip = (limiter: number | null | undefined): string =>
  typeof limiter === 'number' ? `Limiter on, ceiling ${fmtDb(limiter)}TP` : 'Limiter off';

/** "1 clip", "2 clips". */
export const plural = (n: number, word: string, many = `${word}s`) => `${n} ${n === 1 ? word : many}`;

/** The preset label of a strip. */
export function presetLabel(preset: string | null | undefined, names: Record<string, string>): string {
  if (preset === 'modified') return 'Modified';
  if (preset === 'measured') return 'Fitted to this mic';
  if (!preset) return 'No preset';
  return names[preset] ?? preset;
}

/** A channel's role preset: "<venue>/<role>", the primary's "<venue>/<role>/primary". */
export const rolePresetId = (venue: string, role: string, primary: boolean) => `${venue}/${role}${primary ? '/primary' : ''}`;
