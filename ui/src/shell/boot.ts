// Page-wide defaults installed once at start: dropped files never navigate the web view, and
// the context menu appears only where text can be selected or edited.

function carriesFiles(e: DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes('Files');
}

/** Whether the context menu may show on the element: inputs, text areas, editable and selectable elements. */
export function contextMenuAllowed(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, textarea, [data-selectable="true"]')) return true;
  return target instanceof HTMLElement && target.isContentEditable;
}

export function installPageDefaults(win: Window = window): void {
  const cancelFiles = (e: Event) => {
    if (carriesFiles(e as DragEvent)) e.preventDefault();
  };
  win.addEventListener('dragover', cancelFiles);
  win.addEventListener('drop', cancelFiles);
  // eslint-disable-next-line kit/listeners -- added once as the page boots, before any component, and never removed: no render can drop it
  win.addEventListener('contextmenu', (e) => {
    if (!contextMenuAllowed(e.target)) e.preventDefault();
  });
}
