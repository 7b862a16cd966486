// The crowd sample library, shared across projects: play, kind, the music-removal amount (sent
// 120 ms after the last move, one request per sample at a time), Remove music, Trim, Reveal
// and delete.
import { useEffect, useState } from 'react';
import { Play } from '../../../kit/icons';
import { crowdSampleFileUrl, type ProjectDocument } from '../../../api/client';
import { ConfirmButton } from '../../../kit/Dialog';
import { FitText } from '../../../kit/FitText';
import { MusicRemovalQueue } from './amountqueue';
import { removeMusicText, REMOVE_MUSIC_FAILED_TEXT } from './remove-music';
import { TrimDialog } from './TrimDialog';
import type { LibrarySample } from './types';
import type { CrowdView } from './useCrowd';

export const KIND_TOOLTIP = 'The sample\'s kind. Applause never goes on a drop, so retagging fixes noisy boosts instantly.';
export const EMPTY_TEXT = 'Empty for now. Scan a crowd mic above and save the cheers you like. The library is shared across projects, so past nights count too.';
export const DELETE_FAILED_TEXT = "Couldn't delete this sample.";
const KINDS = ['cheer', 'roar', 'whistle', 'applause', 'other'];

/** The file of a sample, with its version so that a re-cleaned sample is not served from a cache. */
export const sampleFileUrl = (s: LibrarySample): string => crowdSampleFileUrl(s.id, s.version);

const fileName = (s: LibrarySample): string | null => {
  const path = (s as { path?: unknown }).path;
  return typeof path === 'string' && path ? path.split('/').pop() || null : null;
};

export function LibraryPanel({ doc, crowd: c }: { doc: ProjectDocument; crowd: CrowdView }) {
  const { model, state, api } = c;
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [amounts, setAmounts] = useState<Record<string, number>>({});
  const [trim, setTrim] = useState<LibrarySample | null>(null);
  const [queue] = useState(
    () =>
      new MusicRemovalQueue<Record<string, unknown>>({
        send: (id, amount) => api.patchCrowdSampleMusicRemoval(id, amount) as Promise<Record<string, unknown>>,
        apply: (id, answer) => model.updateSample(id, { ...(answer && typeof answer === 'object' ? answer : {}) }),
        reread: () => {
          setAmounts({});
          void model.loadLibrary();
        },
      }),
  );
  useEffect(() => () => queue.dispose(), [queue]);
  const say = (id: string, text: string) => setTexts((t) => ({ ...t, [id]: text }));
  // a sample of the open project carries its instance; another project's sample none
  const instFor = (s: LibrarySample) => (s.origin_project === doc.name && doc.project_instance ? { project_instance: doc.project_instance } : undefined);

  return (
    <section className="crowd-card crowd-library" data-tour="crowd.library" aria-label="Crowd library">
      <h2>Library</h2>
      {state.libraryLoaded && state.library.length === 0 && <p className="crowd-hint">{EMPTY_TEXT}</p>}
      <ul>
        {state.library.map((s) => {
          const file = fileName(s);
          const amount = amounts[s.id] ?? Number(s.music_removal_amount ?? 0);
          return (
            <li key={s.id} className="crowd-sample">
              <button type="button" aria-label={`Play ${s.name}`} onClick={() => void c.playFile(sampleFileUrl(s))}>
                <Play aria-hidden="true" weight="fill" />
              </button>
              <FitText className="crowd-name" text={s.name} />
              <span className="crowd-dur">{Number(s.duration_sec).toFixed(1)} s</span>
              <select
                aria-label={`Kind of ${s.name}`}
                title={KIND_TOOLTIP}
                value={String(s.kind)}
                onChange={(e) => {
                  const kind = e.target.value;
                  model.updateSample(s.id, { kind });
                  api.patchCrowdSampleKind(s.id, kind).catch(() => void model.loadLibrary());
                }}
              >
                {KINDS.map((k) => (
                  <option key={k} value={k}>
                    {k}
                  </option>
                ))}
              </select>
              <label className="crowd-amount">
                Music removal
                <input
                  type="range"
                  min={0}
                  max={1}
                  step={0.05}
                  aria-label={`Music removal of ${s.name}`}
                  value={amount}
                  onChange={(e) => {
                    const v = Number(e.target.value);
                    setAmounts((a) => ({ ...a, [s.id]: v }));
                    queue.set(s.id, v);
                  }}
                />
              </label>
              <button
                type="button"
                onClick={async () => {
                  try {
                    const r = (await api.recleanCrowdSample(s.id, instFor(s))) as LibrarySample;
                    model.updateSample(s.id, r && typeof r === 'object' ? r : {});
                    say(s.id, removeMusicText(r ?? {}));
                  } catch {
                    say(s.id, REMOVE_MUSIC_FAILED_TEXT);
                  }
                }}
              >
                Remove music
              </button>
              <button type="button" data-tour="crowd.trim" aria-haspopup="dialog" onClick={() => setTrim(s)}>
                Trim
              </button>
              {file && (
                <button type="button" className="link" onClick={() => void api.revealPath(String((s as { path?: unknown }).path)).catch(() => undefined)}>
                  {'Reveal ' + file}
                </button>
              )}
              <ConfirmButton
                label="Delete"
                confirmLabel="Delete from library?"
                busyLabel="Deleting…"
                onConfirm={async () => {
                  try {
                    await api.deleteCrowdSample(s.id);
                  } catch {
                    say(s.id, DELETE_FAILED_TEXT);
                    return;
                  }
                  await model.loadLibrary();
                }}
              />
              {texts[s.id] && (
                <span className="crowd-result" role="status">
                  {texts[s.id]}
                </span>
              )}
            </li>
          );
        })}
      </ul>
      {trim && (
        <TrimDialog
          sample={trim}
          doc={doc}
          crowd={c}
          onClose={() => setTrim(null)}
          onSaved={(r, text) => {
            model.updateSample(trim.id, r);
            say(trim.id, text);
          }}
        />
      )}
    </section>
  );
}
