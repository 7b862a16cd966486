export interface SyncStandin {
  emit(project: string, event: string, data: unknown): void;
  emitRaw(project: string, event: string, text: string): void;
  finishRun(project: string, status: number, body: unknown): void;
  dropStreams(project: string): void;
  streamCount(project: string): number;
  close(): void;
}
export function sweepFine(seconds: number): Uint8Array;
export function proofPng(w?: number, h?: number): Buffer;
export function attachSync(state: unknown): SyncStandin;
