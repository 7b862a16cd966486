export interface CutsStandin {
  emit(project: string, event: string, data: unknown): void;
  close(): void;
}
export function attachCuts(state: unknown): CutsStandin;
