import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { App } from './shell/App';
import { installClientLog } from './shell/clientLog';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { installPageDefaults } from './shell/boot';
import { TourProvider } from './shell/tour';
import { JobsProvider } from './live/JobsProvider';
import { FocusManagerMount } from './kit/Dialog';
import { soundForCompletion, sounds } from './live/sounds';
import { isDesktop } from './desktop/bridge';
import { loadApp } from './desktop/ondemand';

installClientLog();

const LAST_VERSION_KEY = 'ruxo.launch.lastVersion';

if (isDesktop()) {
  loadApp()
    .then((m) => m.getVersion())
    .then((v) => {
      if (/^\d+\.\d+\.\d+$/.test(v)) localStorage.setItem(LAST_VERSION_KEY, v);
    })
    .catch((e) => console.error('[quarn] version read failed:', e));
}

installPageDefaults();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>
      <JobsProvider>
        <FocusManagerMount>
          <TourProvider>
            <App />
          </TourProvider>
        </FocusManagerMount>
      </JobsProvider>
    </ErrorBoundary>
  </StrictMode>,
);

// A finished job plays its completion sound (failed jobs play theirs with their toast).
window.addEventListener('quarn:jobs-done', (e) => {
  const ev = soundForCompletion((e as CustomEvent).detail ?? {});
  if (ev) sounds().play(ev);
});
