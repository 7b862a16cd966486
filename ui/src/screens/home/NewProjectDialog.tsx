// The New project dialog.
import { useState } from 'react';
import { createProject } from '../../api/client';
import { errorInfo } from '../../api/errors';
import { pickFolder } from '../../api/pickers';
import { Dialog } from '../../kit/Dialog';
import { canCreate, createPreview, folderHasProjectText, LAST_LOCATION_KEY, nameError } from './newProject';
import { busyControl, unavailableControl } from '../../kit/busy';

function lastLocation(): string | null {
  try {
    return localStorage.getItem(LAST_LOCATION_KEY);
  } catch {
    return null;
  }
}

export function NewProjectDialog({ onClose, onCreated, guarded }: { onClose: () => void; onCreated: (name: string) => void; guarded: (name: string, go: () => void) => Promise<void> }) {
  const [name, setName] = useState('');
  const [location, setLocation] = useState<string | null>(lastLocation);
  const [createFolder, setCreateFolder] = useState(true);
  const [choosing, setChoosing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const err = nameError(name);
  const enabled = canCreate(name, location) && !busy;

  const choose = async () => {
    setChoosing(true);
    try {
      const r = await pickFolder('Select project folder');
      if (r.path) setLocation(r.path);
    } catch (e) {
      setError(errorInfo(e, 'Could not open the file picker.').detail);
    } finally {
      setChoosing(false);
    }
  };

  const create = async () => {
    if (!enabled || !location) return;
    const trimmed = name.trim();
    await guarded(trimmed, async () => {
      setBusy(true);
      setError(null);
      try {
        const r = await createProject(trimmed, location, createFolder);
        try {
          localStorage.setItem(LAST_LOCATION_KEY, location);
        } catch {
          // remembered for this dialog only
        }
        onClose();
        onCreated(typeof r?.name === 'string' && r.name ? r.name : trimmed);
      } catch (e) {
        const info = errorInfo(e, `Couldn't create "${trimmed}".`);
        setError(info.code === 'folder_has_project' ? folderHasProjectText(info, location, trimmed, createFolder) : info.detail);
        setBusy(false);
      }
    });
  };

  return (
    <Dialog title="New project" onClose={() => !busy && onClose()} className="new-project">
      <label className="field">
        <span>Name</span>
        <input
          // eslint-disable-next-line jsx-a11y/no-autofocus -- the dialog's one field: the name is what the user opened it to type
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void create();
            }
          }}
          aria-invalid={err !== null}
        />
      </label>
      {err && <p className="field-error">{err}</p>}
      <div className="field">
        <span>Location</span>
        <div className="location-row">
          <input readOnly value={location ?? ''} placeholder="No folder chosen" aria-label="Location" />
          <button type="button" onClick={() => void choose()} {...busyControl(choosing)}>
            {choosing ? 'Choosing…' : 'Choose…'}
          </button>
        </div>
      </div>
      <label className="check">
        <input type="checkbox" checked={createFolder} onChange={(e) => setCreateFolder(e.target.checked)} />
        Create folder
      </label>
      <p className="preview">{createPreview(name, createFolder)}</p>
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" onClick={onClose} {...busyControl(busy)}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={() => void create()} {...unavailableControl(!enabled)}>
          Create
        </button>
      </div>
    </Dialog>
  );
}
