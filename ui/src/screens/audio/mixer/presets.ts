// Mix presets: which a strip offers, the role's preset, and reading an imported preset file.

export interface Preset {
  id: string;
  name: string;
  venue?: string;
  role?: string;
  eq?: unknown[];
  gain_db?: number;
}

export const INVALID_JSON = "That file isn't valid JSON. Pick a preset .json file.";
export const IMPORT_FAILED = 'Import failed. Check the file and try again.';
export const IMPORT_LIMIT_BYTES = 1024 * 1024;

/** The presets of the strip's venue and role, and the venue's crowd preset. */
export function offeredPresets(all: Preset[], venue: string, role: string): Preset[] {
  return all.filter((p) => p.id === `${venue}/crowd` || (p.venue === venue && p.role === role));
}

/** The role's preset: "<venue>/<role>/primary" for the primary channel, else "<venue>/<role>". */
export function rolePreset(all: Preset[], venue: string, role: string, primary: boolean): Preset | null {
  const find = (id: string) => all.find((p) => p.id === id) ?? null;
  return (primary ? find(`${venue}/${role}/primary`) : null) ?? find(`${venue}/${role}`);
}

/** A chosen file's text as a preset body; files over 1 MB and anything but a JSON object are refused. */
export function readPresetFile(text: string, size: number): { ok: true; body: Record<string, unknown> } | { ok: false; error: string } {
  if (size > IMPORT_LIMIT_BYTES) return { ok: false, error: INVALID_JSON };
  try {
    const v = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { ok: false, error: INVALID_JSON };
    return { ok: true, body: v };
  } catch {
    return { ok: false, error: INVALID_JSON };
  }
}
