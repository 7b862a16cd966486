// The X-Ray preview of the selected clip: the desktop program's native clip player laid over
// the preview box, or, when the native player refuses the clip, gives it up, or is missing,
// playback inside the page: the backend's HLS stream when the element plays HLS, else the
// direct stream; on a media error HLS asked for again, and last a prepared preview file. Each
// failure asks whether the drive is still there to choose the message. Every step goes to the
// client log.
import type { BackendUrl } from '../../api/backend';
import type { Rect } from '../../desktop/video';
import { Store } from '../../lib/store';
import { lengthMoved, rectMoved } from '../../wall/measure';
import { nativePlayArgs, TEXT } from './xrayModel';
import type { XrayLogLevel } from './xrayLog';

/** How the page plays the clip: the backend's HLS, the direct stream, HLS asked for again, the prepared file. */
export type WebStage = 'hls' | 'stream' | 'forced' | 'file';

export type PreviewView =
  | { kind: 'none' }
  | { kind: 'native'; path: string }
  | { kind: 'loading'; path: string }
  | { kind: 'preparing'; path: string }
  /** `rotation`: degrees the page turns the picture (the backend's HLS answer names it) */
  | { kind: 'web'; path: string; src: BackendUrl; stage: WebStage; rotation: number }
  | { kind: 'unavailable'; path: string; message: string };

export interface PreviewClip {
  path: string;
  name: string;
  rotation: number;
}

/** The preview box in page coordinates and the window's inner height. */
export interface Placement {
  rect: Rect;
  pageHeight: number;
}

export interface PreviewDeps {
  /** whether the desktop program's native clip player is there */
  native: boolean;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** the preview box now; null when it is not laid out */
  measure(): Placement | null;
  playback(path: string, forceHls: boolean): Promise<PlaybackReply | null>;
  streamUrl(path: string): BackendUrl;
  prepare(path: string): Promise<unknown>;
  fileUrl(path: string): BackendUrl;
  /** whether the source's drive is still there; null when that could not be learnt */
  presence(): Promise<boolean | null>;
  canPlayHls(): boolean;
  log(level: XrayLogLevel, message: string): void;
}

/** The backend's answer to a playback request, as the client gives it: an HLS address already the element's. */
export interface PlaybackReply {
  kind?: unknown;
  url?: BackendUrl;
  rotation?: unknown;
}

export interface PreviewState {
  view: PreviewView;
  /** the native player plays the clip upright, not turned as asked */
  rotationNotice: boolean;
}

type Rec = Record<string, unknown>;
const rec = (x: unknown): Rec => (x && typeof x === 'object' ? (x as Rec) : {});
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function hls(reply: PlaybackReply | null): { url: BackendUrl; rotation: number } | null {
  const r: PlaybackReply = reply && typeof reply === 'object' ? reply : {};
  if (r.kind !== 'hls' || typeof r.url !== 'string' || r.url === '') return null;
  return { url: r.url, rotation: typeof r.rotation === 'number' && Number.isFinite(r.rotation) ? r.rotation : 0 };
}

export class PreviewMachine extends Store<PreviewState> {
  private gen = 0;
  private clip: PreviewClip | null = null;
  /** clips the native player gave up or refused: they play in the page from now on */
  private webPaths = new Set<string>();
  /** where the native player was last placed; null while it is not shown */
  private shown: Placement | null = null;
  private covered = false;
  private closed = false;
  /** a play was sent since the browser was shown */
  private played = false;

  constructor(private deps: PreviewDeps) {
    super({ view: { kind: 'none' }, rotationNotice: false });
  }

  /** Previews the clip (null: none). */
  select(clip: PreviewClip | null): void {
    if (this.closed) return;
    const gen = ++this.gen;
    this.clip = clip;
    this.set({ rotationNotice: false });
    if (!clip) {
      this.stopNative();
      this.set({ view: { kind: 'none' } });
      return;
    }
    if (this.deps.native && !this.webPaths.has(clip.path)) {
      this.set({ view: { kind: 'native', path: clip.path } });
      if (!this.covered) this.playNative(gen, clip);
      return;
    }
    this.stopNative();
    void this.startWeb(gen, clip);
  }

  /** "xray://playback-fallback": a clip the native player gave up plays in the page. */
  playbackFallback(payload: unknown): void {
    const p = rec(payload);
    const path = String(p.path ?? '');
    const diagnostic = p.diagnosticOnly === true;
    this.deps.log(diagnostic ? 'info' : 'warning', `playback fallback: path=${path} reason=${String(p.reason ?? '')}${diagnostic ? ' (diagnostic only)' : ''}`);
    const clip = this.clip;
    if (diagnostic || this.closed || !clip || clip.path !== path || this.state.view.kind !== 'native') return;
    this.toWeb(this.gen, clip);
  }

  /** "xray://rotation-fallback": the clip plays upright. */
  rotationFallback(payload: unknown): void {
    const p = rec(payload);
    this.deps.log('warning', `rotation fallback: path=${String(p.path ?? '')} rotation=${String(p.rotation ?? '')} reason=${String(p.reason ?? '')}`);
    if (this.clip && this.clip.path === p.path && this.state.view.kind === 'native') this.set({ rotationNotice: true });
  }

  /** The page's media element failed on `path`. */
  mediaError(path: string, detail: string): void {
    const v = this.state.view;
    const clip = this.clip;
    if (v.kind !== 'web' || !clip || v.path !== path) return;
    const gen = this.gen;
    const cause = `${v.stage} media error: ${detail}`;
    if (v.stage === 'hls' || v.stage === 'stream') void this.failed(gen, clip, cause, () => this.forced(gen, clip));
    else if (v.stage === 'forced') void this.failed(gen, clip, cause, () => this.prepare(gen, clip));
    else void this.failed(gen, clip, cause, null);
  }

  /** Another modal lies above the browser: the native player (drawn above the page) steps away. */
  setCovered(covered: boolean): void {
    if (covered === this.covered || this.closed) return;
    this.covered = covered;
    if (covered) {
      this.stopNative();
      return;
    }
    const clip = this.clip;
    if (clip && this.state.view.kind === 'native') this.playNative(this.gen, clip);
  }

  /** Moves the native player to the box when it moved by half a pixel or more. */
  follow(): void {
    if (!this.shown) return;
    const at = this.deps.measure();
    if (!at) return;
    if (!rectMoved(this.shown.rect, at.rect) && !lengthMoved(this.shown.pageHeight, at.pageHeight)) return;
    this.shown = at;
    this.deps.invoke('xray_native_set_rect', { rect: at.rect, page_height: at.pageHeight > 0 ? at.pageHeight : 0 }).catch(() => {});
  }

  /** The browser is shown (again, after a close of the same mount). */
  open(): void {
    this.closed = false;
    this.played = false;
  }

  /** The browser closes: the native player stops (when it played) and late answers are dropped. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.gen++;
    this.shown = null;
    if (this.deps.native && this.played) this.deps.invoke('xray_native_stop', {}).catch(() => {});
  }

  private playNative(gen: number, clip: PreviewClip): void {
    const at = this.deps.measure();
    if (!at) return;
    this.shown = at;
    this.played = true;
    this.deps.log('info', `nativePlay call: clip=${clip.name} rotation=${clip.rotation}`);
    this.deps.invoke('xray_native_play', nativePlayArgs(clip.path, at.rect, at.pageHeight, clip.rotation)).then(
      () => this.deps.log('info', `nativePlay resolved: clip=${clip.name}`),
      (e) => {
        this.deps.log('warning', `nativePlay rejected: clip=${clip.name} error=${errText(e)}`);
        if (gen === this.gen) this.toWeb(gen, clip);
      },
    );
  }

  private stopNative(): void {
    if (!this.shown) return;
    this.shown = null;
    this.deps.invoke('xray_native_stop', {}).catch(() => {});
  }

  private toWeb(gen: number, clip: PreviewClip): void {
    this.webPaths.add(clip.path);
    this.stopNative();
    void this.startWeb(gen, clip);
  }

  private web(clip: PreviewClip, src: BackendUrl, stage: WebStage, rotation = 0): void {
    this.deps.log('info', `web preview (${stage}): clip=${clip.name}`);
    this.set({ view: { kind: 'web', path: clip.path, src, stage, rotation } });
  }

  private async startWeb(gen: number, clip: PreviewClip): Promise<void> {
    this.set({ view: { kind: 'loading', path: clip.path } });
    let reply: PlaybackReply | null;
    try {
      reply = await this.deps.playback(clip.path, false);
    } catch (e) {
      if (gen === this.gen) await this.failed(gen, clip, `playback: ${errText(e)}`, () => this.prepare(gen, clip));
      return;
    }
    if (gen !== this.gen) return;
    const h = hls(reply);
    if (h && this.deps.canPlayHls()) this.web(clip, h.url, 'hls', h.rotation);
    else this.web(clip, this.deps.streamUrl(clip.path), 'stream');
  }

  private async forced(gen: number, clip: PreviewClip): Promise<void> {
    this.set({ view: { kind: 'loading', path: clip.path } });
    let reply: PlaybackReply | null;
    try {
      reply = await this.deps.playback(clip.path, true);
    } catch (e) {
      if (gen === this.gen) await this.failed(gen, clip, `playback with HLS: ${errText(e)}`, () => this.prepare(gen, clip));
      return;
    }
    if (gen !== this.gen) return;
    const h = hls(reply);
    if (h && this.deps.canPlayHls()) this.web(clip, h.url, 'forced', h.rotation);
    else await this.prepare(gen, clip);
  }

  private async prepare(gen: number, clip: PreviewClip): Promise<void> {
    this.set({ view: { kind: 'preparing', path: clip.path } });
    try {
      await this.deps.prepare(clip.path);
    } catch (e) {
      if (gen === this.gen) await this.failed(gen, clip, `prepare: ${errText(e)}`, null);
      return;
    }
    if (gen === this.gen) this.web(clip, this.deps.fileUrl(clip.path), 'file');
  }

  /** A failed step: a missing drive ends the preview at once; else the next step, or the end. */
  private async failed(gen: number, clip: PreviewClip, cause: string, next: (() => Promise<void>) | null): Promise<void> {
    let present: boolean | null;
    try {
      present = await this.deps.presence();
    } catch {
      present = null;
    }
    if (gen !== this.gen) return;
    if (present === false) return this.unavailable(clip, cause, TEXT.disconnected);
    if (next) return next();
    this.unavailable(clip, cause, present ? TEXT.reopen : TEXT.checkDrive);
  }

  private unavailable(clip: PreviewClip, cause: string, message: string): void {
    this.deps.log('error', `Preview unavailable: clip=${clip.name} cause=${cause}`);
    this.set({ view: { kind: 'unavailable', path: clip.path, message } });
  }
}
