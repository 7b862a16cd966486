export interface CrowdState {
  samples: Record<string, any>[];
  /** route name ("list", "kind", "music-removal", "reclean", "trim-context", "source", "extend-preview", "extend", "delete", "harvest", "audition", "save", "generate") → mode */
  modes: Record<string, unknown>;
  harvest: Record<string, any>;
  trimContext: Record<string, any>;
  reclean: Record<string, any>;
  extend: Record<string, any>;
  generate: Record<string, any> | null;
  /** route name → held requests whose connection closed unanswered */
  aborted: Record<string, number>;
}
export interface CrowdStandin {
  release(name: string, status?: number, body?: unknown, at?: number): boolean;
  heldCount(name: string): number;
  close(): void;
}
export function crowdLibrary(): Record<string, any>[];
export function harvestReply(): Record<string, any>;
export function attachCrowd(state: unknown): CrowdStandin & { handle: unknown };
