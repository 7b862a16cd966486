// The two prompts that keep a running card import from being lost: the switch guard (before
// opening another project) and the quit prompt.
import { useRef } from 'react';
import { Dialog } from '../kit/Dialog';
import type { ActiveImport } from './backend';
import { importRows, quitPromptText, switchGuardText } from './guardText';
import { busyControl } from '../kit/busy';

function ImportList({ imports }: { imports: readonly ActiveImport[] }) {
  const { rows, more } = importRows(imports);
  return (
    <ul className="import-rows">
      {rows.map((r, i) => (
        <li key={i}>{r}</li>
      ))}
      {more && <li className="more">{more}</li>}
    </ul>
  );
}

export function SwitchGuard(props: { imports: readonly ActiveImport[]; pausing: boolean; onPause: () => void; onStay: () => void }) {
  const { imports, pausing, onPause, onStay } = props;
  return (
    <Dialog title="Import in progress" onClose={() => !pausing && onStay()} className="switch-guard">
      <p>{switchGuardText(imports)}</p>
      <ImportList imports={imports} />
      <div className="modal-actions">
        <button type="button" onClick={onStay} {...busyControl(pausing)}>
          Stay
        </button>
        <button type="button" className="primary" onClick={onPause} {...busyControl(pausing)}>
          {pausing ? 'Pausing…' : 'Pause import & open'}
        </button>
      </div>
    </Dialog>
  );
}

export function QuitPrompt(props: { imports: readonly ActiveImport[]; onQuit: () => void; onKeep: () => void }) {
  const { imports, onQuit, onKeep } = props;
  const keep = useRef<HTMLButtonElement>(null);
  return (
    <Dialog title="Quit Ruxo?" onClose={onKeep} initialFocus={keep} role="alertdialog" className="quit-prompt">
      <p>{quitPromptText(imports.length)}</p>
      <ImportList imports={imports} />
      <div className="modal-actions">
        <button type="button" onClick={onQuit}>
          Quit anyway
        </button>
        <button type="button" className="primary" ref={keep} onClick={onKeep}>
          Keep importing
        </button>
      </div>
    </Dialog>
  );
}
