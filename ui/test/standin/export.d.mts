export interface ExportStandin {
  close(): void;
}
export function attachExport(state: unknown): ExportStandin;
