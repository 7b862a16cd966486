// Feature flags: what the backend says this installation may show. Both are off until the
// backend's about reply holds exactly true for them.
import { useEffect, useSyncExternalStore } from 'react';
import { apiPath, request } from './http';

export interface FeatureFlags {
  autoReframe: boolean;
  crowd: boolean;
}

export const DEFAULT_FLAGS: FeatureFlags = Object.freeze({ autoReframe: false, crowd: false });

type Listener = () => void;

export class FlagStore {
  private flags: FeatureFlags = DEFAULT_FLAGS;
  private listeners = new Set<Listener>();
  private latest = 0;
  private loaded = false;

  constructor(private fetchAbout: () => Promise<unknown> = () => request(apiPath(['about']), { method: 'POST' })) {}

  get = (): FeatureFlags => this.flags;

  subscribe = (l: Listener): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  /** Reads the flags again; of concurrent refreshes only the latest stores its result. */
  async refresh(): Promise<void> {
    const n = ++this.latest;
    this.loaded = true;
    let next: FeatureFlags;
    try {
      const reply = await this.fetchAbout();
      const f = (reply as { features?: Record<string, unknown> } | null)?.features ?? {};
      next = { autoReframe: f.autoReframe === true, crowd: f.crowd === true };
    } catch {
      next = DEFAULT_FLAGS;
    }
    if (n !== this.latest) return;
    if (next.autoReframe === this.flags.autoReframe && next.crowd === this.flags.crowd) return;
    this.flags = next;
    for (const l of this.listeners) l();
  }

  /** The first reader loads the flags. */
  ensureLoaded(): void {
    if (!this.loaded) void this.refresh();
  }
}

export const featureFlags = new FlagStore();

export function useFeatureFlags(): FeatureFlags {
  useEffect(() => featureFlags.ensureLoaded(), []);
  return useSyncExternalStore(featureFlags.subscribe, featureFlags.get);
}
