// The shell plugin's open command: a "mailto:" address or a file, opened by the system.
import { isDesktop, plugin } from './bridge';

export function openWithSystem(path: string): Promise<void> {
  if (!isDesktop()) {
    window.open(path, '_blank', 'noopener');
    return Promise.resolve();
  }
  return plugin<void>('shell', 'open', { path });
}
