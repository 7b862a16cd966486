// Documents opened from the Finder: which paths are accepted for opening.

function normalise(p: string): string {
  return p.trim().replace(/\/{2,}/g, '/').replace(/(.)\/+$/, '$1');
}

/** The open project's own file: its folder without trailing slashes, "/", the name and ".qn". */
export function projectFile(doc: { project_path?: string | null; name?: string | null } | null): string | null {
  if (!doc?.project_path || !doc.name) return null;
  return `${doc.project_path.replace(/\/+$/, '')}/${doc.name}.qn`;
}

/**
 * The trimmed path when it names a project file (".qn" in any case) other than the open
 * project's own file, else null.
 */
export function acceptFinderPath(raw: unknown, openFile: string | null): string | null {
  if (typeof raw !== 'string') return null;
  const path = raw.trim();
  if (!path.toLowerCase().endsWith('.qn')) return null;
  if (openFile !== null && normalise(path) === normalise(openFile)) return null;
  return path;
}
