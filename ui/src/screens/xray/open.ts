// Opening the X-Ray browser from any screen: the frame's host listens for this window event.
import type { XraySource } from './xrayModel';

export const OPEN_XRAY_EVENT = 'quarn:open-xray';

export interface OpenXrayDetail {
  source: XraySource;
  /** the Import screen's own start of an import, with its toasts and pickers */
  startImport?: (body: Record<string, unknown>) => Promise<unknown>;
}

export function openXray(source: XraySource, startImport?: OpenXrayDetail['startImport']): void {
  window.dispatchEvent(new CustomEvent<OpenXrayDetail>(OPEN_XRAY_EVENT, { detail: { source, startImport } }));
}
