// Notices of the backend are toasted once per run of the interface.
import { notify } from '../live/events';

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
