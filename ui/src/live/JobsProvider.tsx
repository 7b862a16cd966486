// The jobs store of the interface and the jobs stream of the open project.
import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { backendStream } from '../api/backend';
import { JobsStream, PcmAvailability, type EventSourceLike } from './jobsStream';
import { JobsStore, type JobsSnapshot } from './jobsStore';

interface JobsContextValue {
  store: JobsStore;
  project: string | null;
  setProject(name: string | null): void;
}

const Ctx = createContext<JobsContextValue | null>(null);

export function JobsProvider({ children, openSource }: { children: ReactNode; openSource?: (path: string) => EventSourceLike }) {
  const [store] = useState(() => new JobsStore());
  const [pcm] = useState(() => new PcmAvailability());
  const [project, setProject] = useState<string | null>(null);

  useEffect(() => {
    const open = openSource ?? ((path: string) => backendStream(path) as unknown as EventSourceLike);
    if (!openSource && typeof EventSource === 'undefined') return;
    // the stream carries every project's jobs; it is reopened so the store starts over
    const close = new JobsStream(store, project, pcm).attach(open('/api/jobs/events'));
    return close;
  }, [store, pcm, project, openSource]);

  return <Ctx.Provider value={{ store, project, setProject }}>{children}</Ctx.Provider>;
}

function useCtx(): JobsContextValue {
  const c = useContext(Ctx);
  if (!c) throw new Error('useJobs needs a JobsProvider above it');
  return c;
}

export function useJobs(): JobsSnapshot & { store: JobsStore } {
  const { store } = useCtx();
  const snap = useSyncExternalStore(store.subscribe, store.get);
  return { ...snap, store };
}

/** The frame tells the jobs stream which project is open. */
export function useJobsProject(name: string | null): void {
  const { setProject } = useCtx();
  useEffect(() => setProject(name), [name, setProject]);
}

export function useJobsProjectName(): string | null {
  return useCtx().project;
}

/** The jobs store without following its changes (a screen that only records jobs). */
export function useJobsStore(): JobsStore {
  return useCtx().store;
}
