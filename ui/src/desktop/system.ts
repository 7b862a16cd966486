// The shell plugin's open command: a "mailto:" address or a file, opened by the system.
import { isDesktop, plugin } from './bridge';

export function openWithSystem(path: string): Promise<void> {
  if (!isDesktop()) {
    // a browser hands a mail address on; a file's path it would read as an address of the page's
    // own server, so that is opened by the desktop program alone
    if (isMailAddress(path)) window.open(path, '_blank', 'noopener');
    return Promise.resolve();
  }
  return plugin<void>('shell', 'open', { path });
}

function isMailAddress(address: string): address is `mailto:${string}` {
  return address.startsWith('mailto:');
}
