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

/** The backend has ended: what to show, and its last lines of output. */
export interface BackendEnded {
  ended: string;
  lines: string[];
}

/** The program did not start the backend: why (a folder on its installation's way it refuses). */
export interface BackendNotStarted {
  refused: string;
}

export type BackendAnswer = BackendGrant | BackendNotListening | BackendEnded | BackendNotStarted;

/**
 * The backend's address and key, for one connection. The program gives them only while its
 * backend has not ended and a program of the user's own listens on the backend's port; while
 * nobody listens there it answers `{listening: false}`, once the backend has ended
 * `{ended, lines}`, when it did not start it `{refused}`, and while another user's program holds
 * the port the call fails with the text to show the user.
 */
export function askBackendAddress(): Promise<BackendAnswer> {
  return invoke<BackendAnswer>('backend_address');
}
