// Files dropped on the window: the desktop program sends their paths as the event
// "quarn://file-drop" (the page's own drop is cancelled at start and never sees paths), and
// `resolve_import_paths` turns them into the paths they stand for. In a plain browser there is
// no such event: a drop does nothing.
import { invoke, listen, type Unlisten } from '../../desktop/bridge';

export const FILE_DROP = 'quarn://file-drop';

export interface FileDrop {
  paths: string[];
  position: { x: number; y: number };
}

/** Calls `handler` with the paths of every drop on the window; the returned function stops. */
export function onFileDrop(handler: (drop: FileDrop) => void): Promise<Unlisten> {
  return listen<unknown>(FILE_DROP, (p) => {
    const o = p as Partial<FileDrop> | null;
    const paths = Array.isArray(o?.paths) ? o!.paths.filter((x): x is string => typeof x === 'string' && x !== '') : [];
    if (paths.length) handler({ paths, position: { x: Number(o?.position?.x) || 0, y: Number(o?.position?.y) || 0 } });
  });
}

/** The paths that the dropped ones stand for (aliases resolved), in their order. */
export async function resolveImportPaths(paths: string[]): Promise<string[]> {
  const r = await invoke<unknown>('resolve_import_paths', { paths });
  return Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string') : [];
}
