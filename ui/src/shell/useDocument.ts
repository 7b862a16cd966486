// Keeps the open project's document fresh: reads never overlap, each is aborted after 15 s,
// and an unchanged reply keeps the old object so screens do not re-render for nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ShellBackend } from './backend';
import type { ProjectDocument } from './types';

export const READ_LIMIT_MS = 15_000;

export function useDocument(api: Pick<ShellBackend, 'getProject'>, name: string | null, initial: ProjectDocument | null, intervalMs: number) {
  const [doc, setDocState] = useState<ProjectDocument | null>(initial);
  const json = useRef<string>('');
  const reading = useRef(false);
  const current = useRef(name);
  current.current = name;

  const setDoc = useCallback((d: ProjectDocument | null) => {
    const text = d ? JSON.stringify(d) : '';
    if (text === json.current) return;
    json.current = text;
    setDocState(d);
  }, []);

  useEffect(() => {
    setDoc(initial);
  }, [initial, setDoc]);

  const refresh = useCallback(async () => {
    const n = current.current;
    if (!n || reading.current) return;
    reading.current = true;
    const ac = new AbortController();
    const limit = setTimeout(() => ac.abort(), READ_LIMIT_MS);
    try {
      const d = await api.getProject(n, ac.signal);
      if (current.current === n && d) setDoc(d);
    } catch {
      // the next tick tries again
    } finally {
      clearTimeout(limit);
      reading.current = false;
    }
  }, [api, setDoc]);

  useEffect(() => {
    if (!name || intervalMs <= 0) return;
    const t = setInterval(() => void refresh(), intervalMs);
    return () => clearInterval(t);
  }, [name, intervalMs, refresh]);

  return { doc, setDoc, refresh };
}
