// The frame: start screen until the backend answers, then the screens.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { listProjects, type ProjectList } from '../api/client';
import { Readiness } from './readiness';
import { StartScreen } from './StartScreen';
import { UpdatePrompt } from './UpdatePrompt';

export function App() {
  const [projects, setProjects] = useState<ProjectList | null>(null);
  const [readiness] = useState(
    () => new Readiness<ProjectList>({ list: listProjects, now: () => Date.now(), onReply: setProjects }),
  );
  useEffect(() => {
    readiness.start();
    return () => readiness.stop();
  }, [readiness]);
  const state = useSyncExternalStore(
    (l) => readiness.subscribe(l),
    () => readiness.snapshot(),
  );

  useEffect(() => {
    if (state.ready) document.body.dataset.phase = 'home';
  }, [state.ready]);

  return (
    <>
      <UpdatePrompt />
      {state.ready ? (
        <main className="home" data-screen="home">
          <h1>Projects</h1>
          <ul>{projects?.projects.map((p) => <li key={p.name}>{p.name}</li>)}</ul>
        </main>
      ) : (
        <StartScreen unreachable={state.unreachable} onRetry={() => readiness.start()} />
      )}
    </>
  );
}
