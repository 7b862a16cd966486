// The colour bake: 80 ms after the settings key changes, one bake per project (a running bake
// of the same key is shared); an answer later than 30 s, for an older key, or after the baker
// was closed is not applied.

export const BAKE_DELAY_MS = 80;
export const BAKE_TIMEOUT_MS = 30_000;
export const BAKE_TIMEOUT_LOG = '[cuts] color bake timed out after 30 s';
export const BAKE_COUNTER_KINDS: ReadonlySet<string> = new Set(['proxy.video', 'ingest.copy', 'sync.run']);

export interface BakeReply {
  baked?: unknown;
  color?: unknown;
  [key: string]: unknown;
}

export interface BakerDeps {
  bake(settings: unknown): Promise<BakeReply>;
  applied(reply: BakeReply): void;
  state(s: { baking: boolean; failed: boolean }): void;
  log(line: string): void;
}

export class ColorBaker {
  private counter = 0;
  private settings: unknown = null;
  private key = '';
  private bakedKey: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running: { key: string; p: Promise<void> } | null = null;
  private closed = false;

  constructor(private readonly deps: BakerDeps) {}

  /** New colour settings (or the same: nothing happens). */
  update(settings: unknown): void {
    this.settings = settings;
    this.rekey();
  }

  /** A job of one of the counted kinds changed, or proxies were linked. */
  bump(): void {
    this.counter++;
    this.rekey();
  }

  /** "Try again": bakes the current key even if its last bake failed. */
  retry(): void {
    this.bakedKey = null;
    this.arm();
  }

  close(): void {
    this.closed = true;
    if (this.timer) clearTimeout(this.timer);
  }

  private rekey(): void {
    const key = JSON.stringify(this.settings) + '#' + this.counter;
    if (key === this.key) return;
    this.key = key;
    this.arm();
  }

  private arm(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run();
    }, BAKE_DELAY_MS);
  }

  private run(): Promise<void> {
    const key = this.key;
    if (this.closed || key === this.bakedKey) return Promise.resolve();
    if (this.running?.key === key) return this.running.p;
    const started = Date.now();
    this.deps.state({ baking: true, failed: false });
    const p = (async () => {
      let timedOut = false;
      const timeout = setTimeout(() => {
        timedOut = true;
        this.deps.log(BAKE_TIMEOUT_LOG);
        if (this.key === key && !this.closed) this.deps.state({ baking: false, failed: true });
      }, BAKE_TIMEOUT_MS);
      try {
        const reply = await this.deps.bake(this.settings);
        if (timedOut || Date.now() - started > BAKE_TIMEOUT_MS || this.closed || key !== this.key) return;
        this.bakedKey = key;
        this.deps.applied(reply);
        this.deps.state({ baking: false, failed: false });
      } catch {
        if (!timedOut && !this.closed && key === this.key) this.deps.state({ baking: false, failed: true });
      } finally {
        clearTimeout(timeout);
        if (this.running?.key === key) this.running = null;
      }
    })();
    this.running = { key, p };
    return p;
  }
}
