// Texts of the switch guard and the quit prompt, which both list the running imports.
import type { ActiveImport } from './backend';

type Row = Pick<ActiveImport, 'device_name' | 'project_name'>;

export const MAX_IMPORT_ROWS = 4;

/** Up to four "device · project" rows, then "+ <rest> more". */
export function importRows(imports: readonly Row[]): { rows: string[]; more: string | null } {
  const rows = imports.slice(0, MAX_IMPORT_ROWS).map((i) => `${i.device_name} · ${i.project_name}`);
  const rest = imports.length - rows.length;
  return { rows, more: rest > 0 ? `+ ${rest} more` : null };
}

export function switchGuardText(imports: readonly Row[]): string {
  const n = imports.length;
  const projects = [...new Set(imports.map((i) => i.project_name))].join(', ');
  return `You're importing ${n} ${n === 1 ? 'card' : 'cards'} into ${projects}. Opening another project will pause the import. You can resume it when you come back.`;
}

export function quitPromptText(n: number): string {
  return `You're closing Ruxo while ${n} card ${n === 1 ? 'import is' : 'imports are'} running. Imports will pause safely. You can resume them next time you open the app.`;
}
