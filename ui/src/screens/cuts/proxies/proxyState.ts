// Proxy state of the Cuts screen: texts from the proxy-status reply, the playback choice's texts,
// and the reader that asks the backend at most every 3 s unless forced.
export const PROXY_ON_TEXT = 'Proxy on: every feed plays its proxy, program monitor included. Clips without one keep the original: the count beside it says how many cameras have one.';
export const PROXY_OFF_TEXT = 'Proxy off: every feed plays the original, program monitor included. Nine 4K originals are heavy on this Mac.';
export const FULL_RES_TEXT = 'every camera decodes at its own full size';
export const FIND_LABEL = 'Find proxies…';
export const FIND_HINT = 'Point Ruxo at the folder where your proxies are';
export const PREPARE_LABEL = 'Prepare proxies…';
export const PREPARING_LABEL = 'Preparing proxies…';
export const PREPARING_HINT = 'Generating. Follow it from the ring in the top bar.';
export const PROXY_LOST_TEXT = 'connection to the proxy job was lost';
export const PROXY_FAILED_TEXT = 'proxy generation failed';
export const PROXY_EVENTS = ['proxy_started', 'proxy_clip_start', 'proxy_clip_done', 'proxy_clip_failed', 'proxy_done', 'proxy_cancelled', 'proxy_error'] as const;
export const STATUS_EVERY_MS = 3_000;
export const DEFAULT_PROXY_SETTINGS = { height: 540, watermark: false } as const;

export interface ProxyCamera {
  device_id: string;
  name: string;
  has_proxy: boolean;
  /** "ruxo" for proxies this program made */
  maker?: string | null;
  height?: number | null;
}

export interface ProxyStatus {
  cameras: ProxyCamera[];
  settings: { height: number; watermark: boolean };
}

/** The reply read defensively: unknown fields ignored, settings defaulting to 540p without watermark. */
export function parseProxyStatus(reply: unknown): ProxyStatus {
  const r = (reply ?? {}) as Record<string, unknown>;
  const list = Array.isArray(r.cameras) ? r.cameras : [];
  const cameras: ProxyCamera[] = list
    .filter((c): c is Record<string, unknown> => !!c && typeof c === 'object' && typeof (c as Record<string, unknown>).device_id === 'string')
    .map((c) => ({
      device_id: c.device_id as string,
      name: typeof c.name === 'string' ? c.name : (c.device_id as string),
      has_proxy: c.has_proxy === true,
      maker: typeof c.maker === 'string' ? c.maker : null,
      height: typeof c.height === 'number' ? c.height : null,
    }));
  const s = (r.settings ?? {}) as Record<string, unknown>;
  return {
    cameras,
    settings: {
      height: typeof s.height === 'number' && s.height > 0 ? s.height : DEFAULT_PROXY_SETTINGS.height,
      watermark: typeof s.watermark === 'boolean' ? s.watermark : DEFAULT_PROXY_SETTINGS.watermark,
    },
  };
}

/**
 * The state line and the build button of the proxies section. A status that lists no camera
 * (not read yet, or nothing known) has no line: it cannot say that every camera has its proxy.
 */
export function proxyTexts(st: ProxyStatus, job: { running: boolean; done: number; total: number } | null): { line: string | null; button: string } {
  const m = st.cameras.length;
  const have = st.cameras.filter((c) => c.has_proxy);
  const n = have.length;
  if (job?.running) return { line: `Proxies: ${job.done} of ${job.total} ready`, button: PREPARING_LABEL };
  if (m === 0) return { line: null, button: PREPARE_LABEL };
  if (n < m) {
    const missing = st.cameras.filter((c) => !c.has_proxy);
    const line = missing.length === 1 && m > 1 ? `${missing[0].name} has no proxy and plays the original.` : `${n} of ${m} cameras have a proxy. Prepare the rest, or find them.`;
    return { line, button: PREPARE_LABEL };
  }
  const ours = st.cameras.every((c) => c.maker === 'ruxo' && c.height === st.settings.height);
  if (ours && m > 0) return { line: 'Every clip plays a proxy made by Ruxo. Nothing to build.', button: `Build ${st.settings.height}p proxies…` };
  return { line: 'Every camera has its proxy.', button: `Build ${st.settings.height}p proxies…` };
}

/**
 * The count beside the Proxy switch: how many of the project's cameras the status says have a
 * proxy. A camera the status does not list has none; without cameras (the project's, else the
 * status's) there is nothing to count.
 */
export function proxyCount(st: ProxyStatus, cameraIds: readonly string[]): { have: number; of: number } | null {
  const ids = cameraIds.length > 0 ? cameraIds : st.cameras.map((c) => c.device_id);
  if (ids.length === 0) return null;
  const withProxy = new Set(st.cameras.filter((c) => c.has_proxy).map((c) => c.device_id));
  return { have: ids.filter((id) => withProxy.has(id)).length, of: ids.length };
}

/** What playing at 1/`denom` means: full size, or the decode size of a 4K original and of the proxy. */
export function resolutionNote(denom: number, proxyHeight: number): string {
  if (denom === 1) return FULL_RES_TEXT;
  return `4K original ${Math.round(3840 / denom)}×${Math.round(2160 / denom)} · proxy ${Math.round(proxyHeight / denom)}p`;
}

/** Reads the proxy state at most every 3 s unless forced; the latest answer wins. */
export class ProxyStatusReader {
  private last = -Infinity;
  private seq = 0;
  constructor(
    private readonly read: () => Promise<unknown>,
    private readonly done: (s: ProxyStatus) => void,
  ) {}
  async refresh(force = false): Promise<void> {
    const now = Date.now();
    if (!force && now - this.last < STATUS_EVERY_MS) return;
    this.last = now;
    const seq = ++this.seq;
    try {
      const reply = await this.read();
      if (seq === this.seq) this.done(parseProxyStatus(reply));
    } catch {
      /* the next read tries again */
    }
  }
}
