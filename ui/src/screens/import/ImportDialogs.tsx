// The Import screen's questions: import an already imported source anyway, link or copy a
// folder from another disk, choose the sessions or sections of a card, use a relink folder
// whose fingerprint differs.
import { useRef, useState } from 'react';
import { Dialog } from '../../kit/Dialog';
import { formatBytes } from '../../lib/format';
import { folderDiskText, importSectionsLabel, sectionPickerTexts } from './texts';
import { unavailableControl } from '../../kit/busy';

/** One session or section of a card, as the backend lists it. */
export interface CardSection {
  id: string;
  label?: string;
  device_name?: string;
  clips?: number;
  bytes?: number;
  /** already imported (or importing) into this project */
  imported?: boolean;
}

/** A question with Cancel (focused) and one action. */
export function ConfirmDialog({ title, text, action, onConfirm, onCancel }: { title: string; text: string; action: string; onConfirm: () => void; onCancel: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Dialog title={title} onClose={onCancel} initialFocus={cancel} className="import-dialog">
      <p>{text}</p>
      <div className="modal-actions">
        <button ref={cancel} type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={onConfirm}>
          {action}
        </button>
      </div>
    </Dialog>
  );
}

/** How many of the dropped folders the link-or-copy question lists by path before it counts the rest. */
const LISTED_FOLDERS = 4;

export function LinkOrCopyDialog(props: { paths: readonly string[]; volume: string | null; onLink: () => void; onCopy: () => void; onCancel: () => void }) {
  const { paths, volume, onLink, onCopy, onCancel } = props;
  const link = useRef<HTMLButtonElement>(null);
  const rest = paths.length - LISTED_FOLDERS;
  return (
    <Dialog title="Link it in place, or copy it into the project?" onClose={onCancel} initialFocus={link} className="import-dialog">
      {/* the folders it asks about, by path: a drop does not always show which */}
      <ul className="import-rows link-paths">
        {paths.slice(0, LISTED_FOLDERS).map((p) => (
          <li key={p} className="mono">
            {p}
          </li>
        ))}
        {rest > 0 && <li className="more">+ {rest} more</li>}
      </ul>
      <p>{folderDiskText(volume)}</p>
      <div className="modal-actions">
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button ref={link} type="button" onClick={onLink}>
          Link in place
        </button>
        <button type="button" className="primary" onClick={onCopy}>
          Copy to project
        </button>
      </div>
    </Dialog>
  );
}

export function SectionPicker({ kind, sections, onImport, onCancel }: { kind: string; sections: CardSection[]; onImport: (chosen: CardSection[]) => void; onCancel: () => void }) {
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(sections.filter((s) => !s.imported).map((s) => s.id)));
  const { title, text } = sectionPickerTexts(kind);
  const picked = sections.filter((s) => chosen.has(s.id));
  const toggle = (id: string) =>
    setChosen((c) => {
      const n = new Set(c);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  return (
    <Dialog title={title} onClose={onCancel} className="import-dialog">
      <p>{text}</p>
      <ul className="import-sections">
        {sections.map((s) => (
          <li key={s.id}>
            {/* eslint-disable-next-line jsx-a11y/label-has-associated-control -- the label holds its checkbox, and its text (the section's name) sits deeper than the rule reads */}
            <label>
              <input type="checkbox" checked={chosen.has(s.id)} onChange={() => toggle(s.id)} />
              <span>
                <strong>{s.device_name ?? s.label ?? s.id}</strong>
                <span className="import-muted">
                  {[s.label && s.device_name ? s.label : null, typeof s.clips === 'number' ? `${s.clips} clip${s.clips === 1 ? '' : 's'}` : null, typeof s.bytes === 'number' ? formatBytes(s.bytes) : null]
                    .filter(Boolean)
                    .join(' · ')}
                </span>
              </span>
            </label>
          </li>
        ))}
      </ul>
      <div className="modal-actions">
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary" {...unavailableControl(picked.length === 0)} title={picked.length === 0 ? 'Select at least one section' : undefined} onClick={() => onImport(picked)}>
          {importSectionsLabel(picked.length)}
        </button>
      </div>
    </Dialog>
  );
}
