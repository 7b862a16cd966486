export interface AudioStandin {
  emit(project: string, event: string, data: unknown): void;
  release(name: string, status?: number, body?: unknown): boolean;
  heldCount(name: string): number;
  close(): void;
}
export function wav(kind?: 'sine' | 'click', seconds?: number): Buffer;
export function nightFixture(): { document: Record<string, any>; mix: Record<string, any>; timeline: Record<string, any> };
export function attachAudio(state: unknown): AudioStandin;
