// The five completion sounds, referenced by the main script so the build emits them as
// hashed files (never inlined).
import doneImport from '../sounds/done-import.m4a';
import doneSync from '../sounds/done-sync.m4a';
import doneAutomix from '../sounds/done-automix.m4a';
import doneExport from '../sounds/done-export.m4a';
import error from '../sounds/error.m4a';
import { bundledUrl, type BundledUrl } from '../api/backend';

export type SoundName = 'done-import' | 'done-sync' | 'done-automix' | 'done-export' | 'error';

export const SOUND_URLS: Record<SoundName, BundledUrl> = {
  'done-import': bundledUrl(doneImport),
  'done-sync': bundledUrl(doneSync),
  'done-automix': bundledUrl(doneAutomix),
  'done-export': bundledUrl(doneExport),
  error: bundledUrl(error),
};
