// The fallback grid's clip sources: the backend path of a camera's clip and what kind of file the
// backend serves there (the camera file, a proxy Ruxo made, an older one, or the camera's own),
// learned once per path with a HEAD request.
import { backendFetch, type BackendUrl } from '../api/backend';
import { apiPath, apiUrl } from '../api/http';

export interface SourceKind {
  /** "native", "generated", "generated-stale", another value for an in-camera proxy; null unknown */
  kind: string | null;
  /** null when the header is missing */
  playable: boolean | null;
}

/** The backend path of a camera's clip. */
export function clipPath(project: string, device: string, clip: string, rotation = 0, proxyAttempt = 0): string {
  return apiPath(['projects', project, 'cuts', 'video', device, clip], { r: rotation > 0 ? rotation : undefined, p: proxyAttempt > 0 ? proxyAttempt : undefined });
}

/** The address a video element plays a camera's clip from. */
export function clipSource(project: string, device: string, clip: string, rotation = 0, proxyAttempt = 0): BackendUrl {
  return apiUrl(clipPath(project, device, clip, rotation, proxyAttempt));
}

const cache = new Map<string, Promise<SourceKind>>();

/** One HEAD per path for the page's life; a failed request reads as unknown. */
export function sourceKind(path: string, fetcher: (path: string, init?: RequestInit) => Promise<Response> = backendFetch): Promise<SourceKind> {
  let p = cache.get(path);
  if (!p) {
    p = fetcher(path, { method: 'HEAD' }).then(
      (r) => {
        const playable = r.headers.get('x-quarn-video-playable');
        return { kind: r.headers.get('x-quarn-video-kind'), playable: playable === '1' ? true : playable === '0' ? false : null };
      },
      () => ({ kind: null, playable: null }),
    );
    cache.set(path, p);
  }
  return p;
}

/**
 * A camera whose originals the web view cannot play: the camera file that the backend marks
 * unplayable, or (kind unknown) a camera marked unplayable in the web view that is not mixed.
 */
export function needsNativeDecoding(k: SourceKind | null, camera: { webviewPlayable?: boolean; mixed?: boolean }): boolean {
  if (k && k.kind !== null) return k.kind === 'native' && k.playable !== true;
  return camera.webviewPlayable === false && !camera.mixed;
}

export function kindBadge(kind: string | null): { letter: 'N' | 'P'; tooltip: string } | null {
  if (kind === null) return null;
  if (kind === 'native') return { letter: 'N', tooltip: 'Playing the original file, which is heavy to decode. Generate proxies for smooth playback.' };
  if (kind === 'generated') return { letter: 'P', tooltip: 'Playing the 540p proxy Ruxo made' };
  if (kind === 'generated-stale') return { letter: 'P', tooltip: 'Playing an older 360p proxy. Generate proxies to get the 540p one.' };
  return { letter: 'P', tooltip: 'Playing the in-camera proxy' };
}

export const NEEDS_NATIVE_TEXT = 'needs native decoding';
export const generateProxyTooltip = (name: string): string => `Generate 540p proxies for ${name}: this camera's originals don't play in the webview`;
