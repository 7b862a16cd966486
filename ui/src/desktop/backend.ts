// The backend of this run as the desktop program gives it.
import { invoke } from './bridge';

export interface BackendGrant {
  /** "http://127.0.0.1:<port>" */
  base: string;
  /** the run's key, which the backend asks of every request */
  key: string;
}

/** Nobody listens on the backend's port yet: the backend is still starting. */
export interface BackendNotListening {
  listening: false;
}

/**
 * The backend's address and key. The program gives them only while a program of the user's own
 * listens on the backend's port; while nobody listens there it answers `{listening: false}`, and
 * while another user's program does the call fails with the text to show the user.
 */
export function askBackendAddress(): Promise<BackendGrant | BackendNotListening> {
  return invoke<BackendGrant | BackendNotListening>('backend_address');
}
