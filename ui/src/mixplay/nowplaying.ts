// Now Playing and the Space key: the players shown register, the latest on top; the top
// player's state goes to the desktop program and its media keys act on it.

export interface NowPlayingPlayer {
  title(): string;
  playing(): boolean;
  play(): void;
  pause(): void;
}

export interface MediaTransportState {
  available: boolean;
  title: string;
  playing: boolean;
}

export class NowPlaying {
  private stack: NowPlayingPlayer[] = [];
  private last: string | null = null;

  constructor(private send: (s: MediaTransportState) => void) {}

  /** Registers a shown player on top; the returned function removes it. */
  register(p: NowPlayingPlayer): () => void {
    this.stack = [...this.stack.filter((x) => x !== p), p];
    this.changed();
    return () => {
      this.stack = this.stack.filter((x) => x !== p);
      this.changed();
    };
  }

  top(): NowPlayingPlayer | null {
    return this.stack[this.stack.length - 1] ?? null;
  }

  /** Sends the top player's state when it differs from the last one sent. */
  changed(): void {
    const t = this.top();
    const s: MediaTransportState = t ? { available: true, title: t.title(), playing: t.playing() } : { available: false, title: '', playing: false };
    const key = JSON.stringify(s);
    if (key === this.last) return;
    this.last = key;
    this.send(s);
  }

  /** A "quarn://media-transport" payload. */
  media(action: unknown): void {
    const t = this.top();
    if (!t) return;
    if (action === 'toggle') this.toggle();
    else if (action === 'play' && !t.playing()) t.play();
    else if (action === 'pause' && t.playing()) t.pause();
  }

  toggle(): void {
    const t = this.top();
    if (!t) return;
    if (t.playing()) t.pause();
    else t.play();
  }
}
