// Restart of the application, loaded on demand.
import { plugin } from '../bridge';

export function relaunch(): Promise<void> {
  return plugin<void>('process', 'restart');
}
