// The camera grid a screen shows: the native grid when the wall controller runs the native
// wall, else (also while it is still probing) the fallback grid.
import { HtmlGrid } from './HtmlGrid';
import type { GridProps } from './gridModel';
import { NativeGrid } from './NativeGrid';

export function CameraGrid(p: GridProps) {
  return p.wall.mode === 'native' ? <NativeGrid {...p} /> : <HtmlGrid {...p} />;
}
