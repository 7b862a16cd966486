// Finding a tour target on the page.

/** The element of a tour target outside hidden sections (or inside one when `reveal`). */
export function findTarget(id: string, reveal = false): HTMLElement | null {
  for (const el of document.querySelectorAll<HTMLElement>(`[data-tour="${CSS.escape(id)}"]`)) {
    if (reveal || !el.closest('[data-section-hidden="true"]')) return el;
  }
  return null;
}
