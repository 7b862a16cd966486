export interface ImportStandinState {
  volumes: unknown[][];
  startReplies: ({ status: number; detail?: unknown; html?: boolean })[];
  startDelayMs: number;
  jobs: Record<string, Record<string, unknown>[]>;
  sections: { kind: string; sections: unknown[] };
  classify: Record<string, unknown>;
  sources: Record<string, unknown[]>;
  relinked: unknown[];
  renameFolder: string;
  warmup: unknown;
  sonySessions: { sessions: unknown[] };
  zoomSessions: { sessions: unknown[] };
  layoutReplies: { status: number; body: unknown }[];
}
export function attachImport(state: unknown): { handle: unknown; close(): void };
