// The frame's tabs, and the backend records the shell reads.
export type { JobRecord, ProjectDocument } from '../api/client';

export type Tab = 'Import' | 'Sync' | 'Audio' | 'Cuts' | 'Export' | 'Profile';
export const TABS: readonly Tab[] = ['Import', 'Sync', 'Audio', 'Cuts', 'Export'];
