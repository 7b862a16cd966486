// Texts of the Import screen built from backend replies.

export interface Relinked {
  name: string;
  folder?: string | null;
  more?: number | null;
  volume?: string | null;
}

/** "<name> relinked", then " · found in <folder>", then " · <n> more found" or " on <volume>". */
export function relinkedText(r: Relinked): string {
  let t = `${r.name} relinked`;
  if (r.folder) t += ` · found in ${r.folder}`;
  if (r.more && r.more > 0) t += ` · ${r.more} more found`;
  else if (r.volume) t += ` on ${r.volume}`;
  return t;
}

/** The card picker's texts: sessions of one camera, or a card of several devices. */
export function sectionPickerTexts(kind: string): { title: string; text: string } {
  return kind === 'mixed'
    ? { title: 'Mixed card', text: 'Choose which to import as separate recordings' }
    : { title: 'Multiple sessions', text: 'Same camera, separate recordings: choose which to import' };
}

/** The picker's button: "Import 1 section", "Import 3 sections". */
export const importSectionsLabel = (n: number): string => `Import ${n} section${n === 1 ? '' : 's'}`;

/** "This folder is on <volume>." or "This folder is on another disk.". */
export const folderDiskText = (volume: string | null | undefined): string =>
  volume ? `This folder is on ${volume}.` : 'This folder is on another disk.';
