// Update check, download and install, loaded on demand.
import { plugin } from '../bridge';

export interface Update {
  version: string;
  body?: string;
}

export function check(): Promise<Update | null> {
  return plugin<Update | null>('updater', 'check');
}

export function downloadAndInstall(): Promise<void> {
  return plugin<void>('updater', 'download_and_install');
}
