// Application information, loaded on demand.
import { plugin } from './bridge';

export function getVersion(): Promise<string> {
  return plugin<string>('app', 'version');
}

export function getName(): Promise<string> {
  return plugin<string>('app', 'name');
}
