// Drawing column values: each run of non-zero columns one filled outline mirrored about the
// middle (flat steps between equal values), or one bar per column when each has its colour.

export const HALF_HEIGHT = 0.46;

export interface DrawTarget {
  fillStyle: string | CanvasGradient | CanvasPattern;
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  closePath(): void;
  fill(): void;
  fillRect(x: number, y: number, w: number, h: number): void;
}

/** The runs [from, to) of non-zero columns. */
export function nonZeroRuns(values: ArrayLike<number>): [number, number][] {
  const runs: [number, number][] = [];
  let from = -1;
  for (let i = 0; i <= values.length; i++) {
    const on = i < values.length && values[i] > 0;
    if (on && from < 0) from = i;
    else if (!on && from >= 0) {
      runs.push([from, i]);
      from = -1;
    }
  }
  return runs;
}

/**
 * Draws `values` (0..1) across `width` × `height`; `colors` (one per column) draws bars.
 * With no data (null or all zero) a 2 px line in the middle.
 */
export function drawColumns(
  ctx: DrawTarget,
  values: ArrayLike<number> | null,
  width: number,
  height: number,
  color: string,
  colors?: readonly (string | null)[] | null,
): void {
  const mid = height / 2;
  const runs = values ? nonZeroRuns(values) : [];
  ctx.fillStyle = color;
  if (!values || runs.length === 0) {
    ctx.fillRect(0, mid - 1, width, 2);
    return;
  }
  const cw = width / values.length;
  const h = height * HALF_HEIGHT;
  if (colors) {
    for (let i = 0; i < values.length; i++) {
      if (!(values[i] > 0)) continue;
      ctx.fillStyle = colors[i] ?? color;
      const y = values[i] * h;
      ctx.fillRect(i * cw, mid - y, cw, 2 * y);
    }
    return;
  }
  for (const [a, b] of runs) {
    ctx.beginPath();
    ctx.moveTo(a * cw, mid);
    // a step per change of value: equal neighbours make one flat segment
    for (let i = a; i < b; i++) {
      if (i > a && values[i] === values[i - 1]) continue;
      let j = i + 1;
      while (j < b && values[j] === values[i]) j++;
      const y = mid - values[i] * h;
      ctx.lineTo(i * cw, y);
      ctx.lineTo(j * cw, y);
    }
    ctx.lineTo(b * cw, mid);
    for (let i = b - 1; i >= a; i--) {
      if (i < b - 1 && values[i] === values[i + 1]) continue;
      let j = i - 1;
      while (j >= a && values[j] === values[i]) j--;
      const y = mid + values[i] * h;
      ctx.lineTo((i + 1) * cw, y);
      ctx.lineTo((j + 1) * cw, y);
    }
    ctx.closePath();
    ctx.fill();
  }
}
