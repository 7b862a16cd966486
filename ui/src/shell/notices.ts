// Toasts are raised as the window event "quarn:notice"; the toast list renders them.
export type NoticeTone = 'info' | 'success' | 'error' | 'warning';

export interface NoticeDetail {
  text: string;
  tone: NoticeTone;
  project: string | null;
}

export function notify(text: string, tone: NoticeTone = 'info', project: string | null = null): void {
  window.dispatchEvent(new CustomEvent<NoticeDetail>('quarn:notice', { detail: { text, tone, project } }));
}

/** Toasts each notice text once per run of the interface. */
export class NoticeOnce {
  private shown = new Set<string>();
  show(texts: unknown, project: string | null = null): void {
    if (!Array.isArray(texts)) return;
    for (const t of texts) {
      if (typeof t !== 'string' || this.shown.has(t)) continue;
      this.shown.add(t);
      notify(t, 'info', project);
    }
  }
}
