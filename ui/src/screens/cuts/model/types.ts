// The cut document as the backend stores it. Keys this screen does not know (Export's framing,
// later additions) are carried through untouched: every edit copies the objects it changes.
import type { ReframeAsk } from '../../../geometry/reframe';

export type ZoomDir = 'in' | 'out' | 'none';

export interface CutZoom {
  dir: ZoomDir;
  /** percent, 10..30 */
  amount: number;
  source: 'auto' | 'manual';
}

export interface Cut {
  t_start_sec: number;
  device_id: string;
  user_touched?: boolean;
  /** null or absent: Ruxo chooses */
  zoom?: CutZoom | null;
  reframe?: Partial<ReframeAsk> | null;
  [key: string]: unknown;
}

export interface Sequence {
  id: string;
  label: string;
  cuts: Cut[];
  zoom_enabled?: boolean;
  zoom_max?: number;
  zoom_attempt?: number;
  draft?: boolean;
  /** an In/Out sequence's own range */
  in_sec?: number;
  out_sec?: number;
  [key: string]: unknown;
}

export interface CameraColor {
  conversion?: string | null;
  intensity?: number;
  proxies_rec709?: boolean;
}

export interface LookEntry {
  lut: string;
  intensity: number;
}

export interface ColorSettings {
  cameras?: Record<string, CameraColor>;
  look?: LookEntry[];
  [key: string]: unknown;
}

export interface CutsDoc {
  active_sequence: string;
  sequences: Sequence[];
  reframe?: Record<string, Partial<ReframeAsk>>;
  color?: ColorSettings;
  [key: string]: unknown;
}

/** The id of the sequence that spans the whole set. */
export const FULL_SEQUENCE = 'full';
