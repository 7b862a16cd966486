// The frame's place for the X-Ray browser: opened by `openXray` from any screen of the open
// project, closed when the project changes.
import { useEffect, useState } from 'react';
import { OPEN_XRAY_EVENT, type OpenXrayDetail } from './open';
import { XrayDialog } from './XrayDialog';

export function XrayHost(p: { project: string; readOnly: boolean; importing: boolean; cameras: Array<{ id: string; name: string }> }) {
  const [open, setOpen] = useState<OpenXrayDetail | null>(null);
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent<OpenXrayDetail>).detail;
      if (d?.source) setOpen(d);
    };
    window.addEventListener(OPEN_XRAY_EVENT, on);
    return () => window.removeEventListener(OPEN_XRAY_EVENT, on);
  }, []);
  // another project closes the browser (while rendering)
  const [openIn, setOpenIn] = useState(p.project);
  if (openIn !== p.project) {
    setOpenIn(p.project);
    setOpen(null);
  }
  if (!open) return null;
  return (
    <XrayDialog
      key={JSON.stringify(open.source)}
      source={open.source}
      project={p.project}
      readOnly={p.readOnly}
      importing={p.importing}
      cameras={p.cameras}
      startImport={open.startImport}
      onClose={() => setOpen(null)}
    />
  );
}
