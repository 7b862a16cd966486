// What the update prompt shows: version comparison and the notes between two versions.

/** Compares dot-separated integer versions; missing parts count as 0. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.').map((p) => parseInt(p, 10) || 0);
  const pb = b.split('.').map((p) => parseInt(p, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export interface ChangelogVersion {
  version: string;
  notes: string[];
}

export interface UpdateNotes {
  heading: string;
  versions?: ChangelogVersion[];
  lines?: string[];
}

/** The update's `body` as lines: a leading "-" or "*" and the blanks after it removed, empty lines dropped. */
export function cleanBody(body: string | undefined): string[] {
  return (body ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim().replace(/^[-*]\s*/, '').trim())
    .filter((l) => l.length > 0);
}

/**
 * Versions in (installed, update], newest first, under "What’s new since <installed>" when
 * there are two or more; otherwise the cleaned body under "What’s new".
 */
export function updateNotes(
  installed: string,
  update: { version: string; body?: string },
  changelog: ChangelogVersion[] | null,
): UpdateNotes {
  const between = (changelog ?? [])
    .filter((v) => typeof v?.version === 'string')
    .filter((v) => compareVersions(v.version, installed) > 0 && compareVersions(v.version, update.version) <= 0)
    .sort((x, y) => compareVersions(y.version, x.version));
  if (between.length >= 2) {
    return {
      heading: `What\u2019s new since ${installed}`,
      versions: between.map((v) => ({ version: v.version, notes: Array.isArray(v.notes) ? v.notes.map(String) : [] })),
    };
  }
  return { heading: `What\u2019s new`, lines: cleanBody(update.body) };
}

export function updateFailedText(message: string): string {
  return `Update failed (${message}). Check your connection and try again, or choose Later.`;
}
