// The New project dialog's texts and checks.

export const NAME_ERROR = 'A name cannot contain / or :';

export function nameError(name: string): string | null {
  return /[/:]/.test(name) ? NAME_ERROR : null;
}

export function createPreview(name: string, createFolder: boolean): string {
  const n = name.trim() || 'project';
  return createFolder ? `Creates folder ${n} with ${n}.qn inside.` : `Creates ${n}.qn in that folder.`;
}

export function canCreate(name: string, location: string | null): boolean {
  return name.trim() !== '' && !!location && nameError(name) === null;
}

function parent(path: string): string {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  const dir = cut > 0 ? path.slice(0, cut) : '';
  return dir === '' ? '/' : dir;
}

/** The text of a "folder_has_project" refusal. */
export function folderHasProjectText(err: { path?: unknown; name?: unknown }, location: string, name: string, createFolder: boolean): string {
  const folder = typeof err.path === 'string' && err.path !== '' ? parent(err.path) : createFolder ? `${location.replace(/\/+$/, '')}/${name}` : location;
  const held = typeof err.name === 'string' && err.name !== '' ? `"${err.name}"` : 'another project';
  return `Folder "${folder}" already holds ${held}. Choose another folder.`;
}

export const LAST_LOCATION_KEY = 'ruxo.home.lastLocation';
