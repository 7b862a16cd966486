// File pickers: the desktop program's native open panels (`pick_native_paths`), or, in a plain
// browser, the backend endpoints that show the dialog. One picker at a time: a second call while
// one is open answers at once as cancelled, without a dialog.
import { invoke, isDesktop } from '../desktop/bridge';
import { apiPath, instanceStamp, postJson, postOptional, request } from './http';
import type { InstanceOpts, Reply } from './client';

export type PickerKind = 'project_folder' | 'project_file' | 'import' | 'media' | 'sync_xml' | 'render_folder' | 'video';

export const DEFAULT_FOLDER_PROMPT = 'Select project folder';
const PROMPT_LIMIT = 120;

let pickerOpen = false;

/** Runs one picker unless another is open; `cancelled` is the answer in that case. */
async function single<T>(cancelled: T, run: () => Promise<T>): Promise<T> {
  if (pickerOpen) return cancelled;
  pickerOpen = true;
  try {
    return await run();
  } finally {
    pickerOpen = false;
  }
}

/** The native panel: a list of paths, or null when the user cancelled. */
async function nativePaths(kind: PickerKind, prompt: string | null = null): Promise<string[] | null> {
  // a string rejection ("A file picker is already open.") arrives as an Error with that text
  const r = await invoke<unknown>('pick_native_paths', { kind, prompt });
  return Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string') : null;
}

/**
 * A folder prompt keeps letters, digits, blanks and . , : ; ! ? ( ) – — / ' - only, at most
 * 120 characters; an empty result is the default prompt.
 */
export function cleanFolderPrompt(prompt: string | null | undefined): string {
  const kept = Array.from(prompt ?? '')
    .filter((c) => /[\p{L}\p{N} .,:;!?()–—/'-]/u.test(c))
    .slice(0, PROMPT_LIMIT)
    .join('');
  return kept.trim() === '' ? DEFAULT_FOLDER_PROMPT : kept;
}

/** Trailing slashes dropped, except for the root itself. */
function folderPath(path: unknown): string | null {
  if (typeof path !== 'string') return null;
  const trimmed = path.replace(/\/+$/, '');
  return trimmed === '' && path.startsWith('/') ? '/' : trimmed;
}

export function pickFolder(prompt?: string | null): Promise<{ path: string | null }> {
  const text = cleanFolderPrompt(prompt);
  return single({ path: null }, async () => {
    if (isDesktop()) return { path: folderPath((await nativePaths('project_folder', text))?.[0]) };
    const r = await request<Reply>(
      apiPath(['pick-folder'], { prompt: text === DEFAULT_FOLDER_PROMPT ? undefined : text }),
      { method: 'POST' },
    );
    return { ...r, path: folderPath(r?.path) };
  });
}

export function pickProjectFile(): Promise<{ path: string | null }> {
  return single({ path: null }, async () => {
    if (isDesktop()) return { path: (await nativePaths('project_file'))?.[0] ?? null };
    return request<{ path: string | null }>(apiPath(['pick-project-file']), { method: 'POST' });
  });
}

export function pickImportPaths(): Promise<{ paths: string[] | null }> {
  return single({ paths: null }, async () => {
    if (isDesktop()) return { paths: await nativePaths('import') };
    return request<{ paths: string[] | null }>(apiPath(['pick-folder']), { method: 'POST' });
  });
}

export function pickFiles(): Promise<{ paths: string[] | null }> {
  return single({ paths: null }, async () => {
    if (isDesktop()) return { paths: await nativePaths('media') };
    return request<{ paths: string[] | null }>(apiPath(['pick-files']), { method: 'POST' });
  });
}

export function pickVideoFile(prompt?: string | null): Promise<{ path: string | null }> {
  return single({ path: null }, async () => {
    if (isDesktop()) return { path: (await nativePaths('video', prompt ?? null))?.[0] ?? null };
    return request<{ path: string | null }>(apiPath(['pick-video-file'], { prompt: prompt || undefined }), { method: 'POST' });
  });
}

/** Imports a synchronisation XML into the project. */
export function importSync(project: string, opts?: InstanceOpts): Promise<Reply> {
  return single({ status: 'cancelled' } as Reply, async () => {
    const stamp = instanceStamp(opts);
    if (!isDesktop()) return postOptional<Reply>(apiPath(['projects', project, 'sync', 'import']), stamp);
    await request(apiPath(['projects', project, 'sync', 'import', 'preflight']), { method: 'POST' });
    const path = (await nativePaths('sync_xml'))?.[0];
    if (!path) return { status: 'cancelled' };
    return postJson<Reply>(apiPath(['projects', project, 'sync', 'import-path']), { path, ...stamp });
  });
}

export function pickRenderFolder(project: string): Promise<Reply> {
  return single({ folder: null } as Reply, async () => {
    if (!isDesktop()) return postJson<Reply>(apiPath(['projects', project, 'renders', 'folder', 'pick']), {});
    const path = (await nativePaths('render_folder'))?.[0];
    if (!path) return { folder: null };
    return postJson<Reply>(apiPath(['projects', project, 'renders', 'folder']), { path });
  });
}

/** Adds a cube LUT to the library: the native file panel, then the import of its path. */
export function pickLibraryLut(): Promise<Reply> {
  return single({ entry: null } as Reply, async () => {
    if (!isDesktop()) return postJson<Reply>(apiPath(['luts', 'library', 'pick']), {});
    const path = await invoke<unknown>('pick_cube_file');
    if (typeof path !== 'string' || path === '') return { entry: null };
    return postJson<Reply>(apiPath(['luts', 'library', 'import']), { path });
  });
}
