// The page's player: the native mix controller while the engine serves, the web-view player
// when it is not available or has failed (for the rest of the page's life), one per project.
import { PlayerSelection, type PlayerHealth } from '../engine/fallback';
import { engineBridge, engineChoice, engineOwnership, playbackSignal, transportClock } from '../engine/page';
import { featureFlags } from '../api/flags';
import { MixController, playableDocument, type MixDocument } from './controller';
import { NowPlaying, type NowPlayingPlayer } from './nowplaying';
import { WebPlayer } from './webplayer';
import { invoke, isDesktop, listen } from '../desktop/bridge';

export interface PlaybackView {
  kind: 'starting' | 'native' | 'legacy';
  playing: boolean;
  health: PlayerHealth;
  text: string | null;
}

export class MixPlayback {
  readonly controller: MixController;
  readonly web: WebPlayer;
  private selection: PlayerSelection;
  private doc: MixDocument | null = null;
  private listeners = new Set<() => void>();
  private view: PlaybackView;
  private signalOff: (() => void) | null = null;
  private unsubs: (() => void)[] = [];
  private crowd: boolean;
  private generation = 0;

  constructor(readonly project: string) {
    const clock = transportClock();
    this.selection = new PlayerSelection(engineChoice(), {
      storage: typeof localStorage === 'undefined' ? null : localStorage,
      nowIso: () => new Date().toISOString(),
      clearLoaded: () => engineOwnership.setLoaded(null),
      replayOnLegacy: (r) => (r.playing ? void this.web.play(r.positionS).catch(() => {}) : undefined),
      stopPlayback: () => {},
    });
    this.crowd = featureFlags.get().crowd;
    this.controller = new MixController({
      project,
      crowdFlag: this.crowd,
      bridge: engineBridge(),
      clock,
      ownership: engineOwnership,
      onFatal: (code, message) => {
        this.selection.problem(code, message, true);
        this.update();
      },
    });
    // the browser player hears what the engine hears: no boosts without the crowd feature
    this.web = new WebPlayer(project, () => (this.doc ? playableDocument(this.doc, this.crowd) : null));
    this.unsubs.push(
      featureFlags.subscribe(() => {
        const crowd = featureFlags.get().crowd;
        if (crowd === this.crowd) return;
        this.crowd = crowd;
        this.controller.setGeneration(this.generation, crowd);
      }),
    );
    this.view = { kind: this.selection.kind, playing: false, health: this.selection.health, text: null };
    this.unsubs.push(this.controller.subscribe(() => this.update()), this.web.subscribe(() => this.update()));
    if (this.selection.kind === 'starting') {
      void engineBridge()
        .init()
        .then((ok) => {
          this.selection.initDone(ok);
          this.update();
        });
    }
  }

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  getSnapshot = () => this.view;

  private update(): void {
    const c = this.controller.getSnapshot();
    const kind = this.selection.kind;
    // a non-fatal problem of the native player shows as degraded
    if (kind === 'native' && c.health.state !== 'ok' && c.health.state !== 'broken' && c.health.detail) {
      this.selection.health = 'degraded';
      this.selection.detail = c.health.detail;
    } else if (kind === 'native' && c.health.state === 'ok' && this.selection.health === 'degraded') {
      this.selection.health = 'ok';
      this.selection.detail = c.health.detail;
    }
    const playing = kind === 'legacy' ? this.web.playing : c.state === 'playing';
    const next: PlaybackView = { kind, playing, health: this.selection.health, text: this.selection.text() ?? this.web.error };
    if (JSON.stringify(next) === JSON.stringify(this.view)) return;
    const wasPlaying = this.view.playing;
    this.view = next;
    if (kind === 'legacy' && playing !== wasPlaying) {
      this.signalOff?.();
      this.signalOff = playbackSignal.report(this.project, 'mix', null, 'audio-page', { playing, preparing: false, reader: 'browser' });
    }
    for (const l of [...this.listeners]) l();
  }

  setDocument(doc: MixDocument): void {
    this.doc = doc;
    this.controller.setDocument(doc);
    this.web.update();
  }

  play(at?: number): void {
    if (this.selection.kind === 'legacy') void this.web.play(at).catch(() => this.update());
    else if (this.selection.kind === 'starting') this.selection.remember({ positionS: at ?? 0, playing: true });
    else void this.controller.play(at);
  }

  pause(): void {
    if (this.selection.kind === 'legacy') this.web.pause();
    else void this.controller.pause();
  }

  toggle(): void {
    if (this.view.playing) this.pause();
    else this.play();
  }

  /** Moves the player to `t`; settles once the move is done or has failed (the player says why). */
  seek(t: number): Promise<unknown> {
    if (this.selection.kind === 'legacy') return this.web.play(t).catch(() => {});
    if (this.view.playing) return this.controller.seek(t);
    return this.controller.locate(t);
  }

  /** Plays the moment at `t` while the user drags over the mix; settles as `seek` does. */
  scrub(t: number): Promise<unknown> {
    return this.selection.kind === 'native' ? this.controller.scrub(t) : Promise.resolve();
  }

  currentTime(): number {
    return this.selection.kind === 'legacy' ? this.web.currentTime() : this.controller.currentTime();
  }

  dispose(): void {
    this.signalOff?.();
    this.unsubs.forEach((u) => u());
    this.controller.dispose();
    this.web.dispose();
    this.listeners.clear();
  }
}

let current: MixPlayback | null = null;

/** The open project's player; another project's is disposed first. */
export function mixPlaybackFor(project: string): MixPlayback {
  if (current && current.project !== project) {
    current.dispose();
    current = null;
  }
  current ??= new MixPlayback(project);
  return current;
}

export function disposeMixPlayback(): void {
  current?.dispose();
  current = null;
}

/** The page's Now Playing: sent with `media_transport_update`; media keys act on the top player. */
export const nowPlaying = new NowPlaying((s) => {
  if (isDesktop()) void invoke('media_transport_update', { ...s }).catch(() => {});
});
if (typeof window !== 'undefined') {
  void listen('quarn://media-transport', (payload: unknown) => nowPlaying.media(payload));
}

export function nowPlayingPlayer(p: MixPlayback, title: () => string): NowPlayingPlayer {
  return { title, playing: () => p.getSnapshot().playing, play: () => p.play(), pause: () => p.pause() };
}
