// An album's sleeve when it has no cover art: one of six gradients, by album id.
export const SLEEVES = [
  'linear-gradient(135deg, #1e3a8a, #7c2d8a, #dc4a2d)',
  'linear-gradient(135deg, #0d6e7b, #4aa3ff, #dc4a2d)',
  'linear-gradient(135deg, #2c1a5e, #7c4dff, #ff5722)',
  'linear-gradient(135deg, #1e3a8a, #4aa3ff, #00e5ff)',
  'linear-gradient(135deg, #7c1f3a, #dc4a2d, #ffab00)',
  'linear-gradient(135deg, #0d6e7b, #7c4dff, #ff3d8a)',
] as const;

/** The gradient of an id: integer ids modulo 6, other ids by a stable hash of their text. */
export function sleeveFor(id: unknown): string {
  let n: number;
  if (typeof id === 'number' && Number.isInteger(id)) n = id;
  else {
    n = 0;
    for (const c of String(id)) n = (n * 31 + c.codePointAt(0)!) >>> 0;
  }
  return SLEEVES[((n % 6) + 6) % 6];
}
