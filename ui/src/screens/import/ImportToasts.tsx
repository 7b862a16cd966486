// The Import screen's own toasts: import refusals, catcher warnings and short notes. Each
// closes by itself after its tone's time (errors 12 s, warnings 10 s, notes 5 s) or with its
// close button; a repeated id replaces the older toast.
import { useCallback, useEffect, useRef, useState } from 'react';
import { TOAST_MS, type ImportToast } from './failures';

export interface ShownToast extends ImportToast {
  id: string;
}

export function useImportToasts() {
  const [toasts, setToasts] = useState<ShownToast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const close = useCallback((id: string) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setToasts((ts) => ts.filter((t) => t.id !== id));
  }, []);
  const show = useCallback(
    (t: ImportToast, id = `t${Math.random().toString(36).slice(2)}`) => {
      clearTimeout(timers.current.get(id));
      timers.current.set(id, setTimeout(() => close(id), TOAST_MS[t.tone]));
      setToasts((ts) => {
        const shown = { ...t, id };
        const at = ts.findIndex((x) => x.id === id);
        return at >= 0 ? ts.map((x, i) => (i === at ? shown : x)) : [...ts, shown];
      });
    },
    [close],
  );
  useEffect(() => {
    const all = timers.current;
    return () => all.forEach((h) => clearTimeout(h));
  }, []);
  return { toasts, show, close };
}

export function ImportToasts({ toasts, onClose }: { toasts: ShownToast[]; onClose: (id: string) => void }) {
  if (!toasts.length) return null;
  return (
    <ul className="import-toasts" aria-live="polite">
      {toasts.map((t) => (
        <li key={t.id} className={`import-toast tone-${t.tone}`} data-toast={t.id}>
          <div className="import-toast-body">
            <div className="import-toast-eyebrow">{t.eyebrow}</div>
            <div className="import-toast-title">{t.title}</div>
            {t.text && <div className="import-toast-text">{t.text}</div>}
            {t.figures && t.figures.length > 0 && (
              <dl className="import-toast-figures">
                {t.figures.map(([k, v]) => (
                  <div key={k}>
                    <dt>{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
              </dl>
            )}
            {t.hint && <div className="import-toast-hint">{t.hint}</div>}
            {t.action && (
              <div className="import-actions">
                <button type="button" onClick={t.action.run}>
                  {t.action.label}
                </button>
              </div>
            )}
          </div>
          <button type="button" className="import-toast-close" aria-label="Close" onClick={() => onClose(t.id)}>
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}
