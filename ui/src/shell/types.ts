// The project document and job record fields the shell reads.
import type { ProjectInstance } from '../api/http';

export interface ProjectDocument {
  name: string;
  project_path?: string | null;
  project_instance?: ProjectInstance | null;
  read_only?: boolean;
  cameras?: { device_id: string; storage_bytes?: number | null }[];
  audio_sources?: unknown[];
  tracks?: unknown[];
  sources?: { presence?: string }[];
  notices?: string[];
  sync_data?: { synced?: boolean; corvane_results?: unknown[] | null } | null;
  pipeline_status?: { sync?: string; audio?: string; export?: string } | null;
  project_bytes?: number | null;
  volume_free_bytes?: number | null;
  volume_name?: string | null;
  [key: string]: unknown;
}

export interface JobRecord {
  id: string;
  label?: string;
  kind?: string;
  project?: string | null;
  state?: string;
  phase?: string | null;
  progress?: { done?: number; total?: number; unit?: string } | null;
  eta_s?: number | null;
  cancellable?: boolean;
  error?: string | null;
  result?: unknown;
}

export type Tab = 'Import' | 'Sync' | 'Audio' | 'Cuts' | 'Export' | 'Profile';
export const TABS: readonly Tab[] = ['Import', 'Sync', 'Audio', 'Cuts', 'Export'];
