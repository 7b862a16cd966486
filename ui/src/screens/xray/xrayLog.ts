// The X-Ray browser's lines in the backend's client log: every preview step, "[xray] " first,
// cut to the log's 2,000 characters.
import { clientLog } from '../../api/client';
import { cutText, LOG_MAX_CHARS } from '../../shell/clientLog';

export type XrayLogLevel = 'info' | 'warning' | 'error';

export function xrayLine(message: string): string {
  return cutText('[xray] ' + message, LOG_MAX_CHARS);
}

export function logXray(level: XrayLogLevel, message: string): void {
  void clientLog(level, xrayLine(message), 'xray');
}
