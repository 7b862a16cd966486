// The update prompt (desktop only; the updater and restart modules load on demand).
import { useState } from 'react';
import { useOnce } from '../lib/useOnce';
import { isDesktop } from '../desktop/bridge';
import { fetchElsewhere } from '../api/backend';
import { loadApp, loadProcess, loadUpdater } from '../desktop/ondemand';
import { updateFailedText, updateNotes, type ChangelogVersion, type UpdateNotes } from './updateNotes';
import { flushMixSaves } from './mixFlush';
import { Dialog } from '../kit/Dialog';
import { busyControl } from '../kit/busy';

/** Where the maker publishes the changelog document. */
export const CHANGELOG_URL = 'https://updates.ruxo.app/changelog.json';

interface Offer {
  version: string;
  installed: string | null;
  notes: UpdateNotes;
}

async function loadOffer(): Promise<Offer | null> {
  const [updater, app] = await Promise.all([loadUpdater(), loadApp()]);
  const [update, installed] = await Promise.all([
    updater.check().catch((e) => {
      console.error('[updater] check failed:', e);
      return null;
    }),
    app.getVersion().catch((e) => {
      console.error('[updater] getVersion failed:', e);
      return null;
    }),
  ]);
  if (!update) return null;
  let changelog: ChangelogVersion[] | null = null;
  if (installed) {
    try {
      const r = await fetchElsewhere(CHANGELOG_URL, { cache: 'no-store' });
      if (r.ok) {
        const doc = await r.json();
        if (Array.isArray(doc?.versions)) changelog = doc.versions;
      }
    } catch {
      changelog = null;
    }
  }
  return { version: update.version, installed, notes: updateNotes(installed ?? '', update, changelog) };
}

export function UpdatePrompt() {
  const [offer, setOffer] = useState<Offer | null>(null);
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  // `check` and `getVersion` run once per start
  useOnce(() => {
    if (!isDesktop()) return;
    let live = true;
    loadOffer().then((o) => live && setOffer(o));
    return () => {
      live = false;
    };
  });

  if (!offer) return null;

  const install = async () => {
    setInstalling(true);
    setFailure(null);
    try {
      const updater = await loadUpdater();
      await updater.downloadAndInstall();
      await flushMixSaves(3000);
      const proc = await loadProcess();
      await proc.relaunch();
    } catch (e) {
      console.error('[updater] install failed:', e);
      setFailure(updateFailedText(e instanceof Error ? e.message : String(e)));
      setInstalling(false);
    }
  };

  return (
    <Dialog title="Update available" onClose={() => !installing && setOffer(null)} closeOnBackdrop={false} closeOnEscape={!installing} className="update-prompt">
      <p>
        Version {offer.version}
        {offer.installed ? ` · you have ${offer.installed}` : ''}
      </p>
      <h3>{offer.notes.heading}</h3>
      {offer.notes.versions?.map((v) => (
        <section key={v.version} className="update-version">
          <h4>{v.version}</h4>
          <ul>{v.notes.map((n, i) => <li key={i}>{n}</li>)}</ul>
        </section>
      ))}
      {offer.notes.lines && <ul>{offer.notes.lines.map((n, i) => <li key={i}>{n}</li>)}</ul>}
      {failure && (
        <p role="alert" className="update-failure" data-selectable="true">
          {failure}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" onClick={() => setOffer(null)} {...busyControl(installing)}>
          Later
        </button>
        <button type="button" className="primary" onClick={install} {...busyControl(installing)}>
          {installing ? 'Installing…' : 'Update and restart'}
        </button>
      </div>
    </Dialog>
  );
}
