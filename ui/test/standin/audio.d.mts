export interface AudioStandin {
  emit(project: string, event: string, data: unknown): void;
  release(name: string, status?: number, body?: unknown): boolean;
  heldCount(name: string): number;
  close(): void;
}
export function wav(kind?: 'sine' | 'click', seconds?: number): Buffer;
export function nightFixture(): {
  document: Record<string, any>;
  mix: Record<string, any>;
  timeline: Record<string, any>;
  strip: { seconds: number; grid: Record<string, any>; bands: { low: number[]; mid: number[]; high: number[] } };
  distance: Record<string, { cls: string; confidence: number } | number>;
};
export function setFine(seconds: number, drops: number[]): Uint8Array;
export function sessionGrid(seconds: number, drops: number[]): Record<string, any>;
export function sessionBands(seconds: number, drops: number[], n?: number): { low: number[]; mid: number[]; high: number[] };
export function seedNight(state: any): ReturnType<typeof nightFixture>;
export function attachAudio(state: unknown): AudioStandin;
