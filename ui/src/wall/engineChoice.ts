// Which picture engine the camera grids use: the desktop program's native wall or the web
// view's own video elements.
import { chooseEngine, VIDEO_ENGINE_KEY, type ChoiceInput } from '../engine/choice';

export type VideoEngine = 'native' | 'html';

declare global {
  interface Window {
    __QUARN_VIDEO_ENGINE__?: string;
  }
}

export interface VideoChoiceInput extends ChoiceInput {
  /** the audio engine's window global (`global` is the video one) */
  audioGlobal?: unknown;
}

const isVideoEngine = (v: unknown): v is VideoEngine => v === 'native' || v === 'html';

/**
 * The window global, the query's "videoEngine", the stored "quarn.videoEngine", else native
 * inside the desktop program; a value other than "native" or "html" passes to the next source.
 * Native only when the audio engine is native too and the page runs in the desktop program.
 */
export function chooseVideoEngine(i: VideoChoiceInput): VideoEngine {
  // the audio choice runs the engine-flag migration first
  const audio = chooseEngine({ ...i, global: i.audioGlobal });
  let v: VideoEngine | null = null;
  if (isVideoEngine(i.global)) v = i.global;
  if (!v) {
    const q = new URLSearchParams(i.search).get('videoEngine');
    if (isVideoEngine(q)) v = q;
  }
  if (!v) {
    let stored: string | null = null;
    try {
      stored = i.storage?.getItem(VIDEO_ENGINE_KEY) ?? null;
    } catch {
      stored = null;
    }
    if (isVideoEngine(stored)) v = stored;
  }
  v ??= i.desktop ? 'native' : 'html';
  return v === 'native' && audio === 'native' && i.desktop ? 'native' : 'html';
}

export function pageVideoEngine(desktop: boolean): VideoEngine {
  return chooseVideoEngine({
    desktop,
    global: window.__QUARN_VIDEO_ENGINE__,
    audioGlobal: window.__QUARN_AUDIO_ENGINE__,
    search: window.location.search,
    storage: typeof localStorage === 'undefined' ? null : localStorage,
  });
}
