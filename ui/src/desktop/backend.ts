// The backend of this run as the desktop program gives it.
import { invoke } from './bridge';

export interface BackendGrant {
  /** "http://127.0.0.1:<port>" */
  base: string;
  /** the run's key, which the backend asks of every request */
  key: string;
}

/**
 * The backend's address and key. The program answers only while no other user's program
 * listens on the backend's port; otherwise the call fails with the text to show the user.
 */
export function askBackendAddress(): Promise<BackendGrant> {
  return invoke<BackendGrant>('backend_address');
}
