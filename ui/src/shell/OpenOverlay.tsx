// The opening overlay: progress of the open job, its stall form and its error form.
import { Dialog } from '../kit/Dialog';
import { openErrorText, phaseLine, type OpeningState } from './opening';

export const STALL_TEXT = 'No progress for a while: a drive may not be responding. Close this, check the drive, and try again.';

export function OpenOverlay({ state, onClose }: { state: OpeningState | null; onClose: () => void }) {
  if (!state || !state.visible) return null;
  if (state.error !== null) {
    return (
      <Dialog title="Couldn't open project" onClose={onClose} closeOnBackdrop={false} role="alertdialog" className="open-overlay">
        <p className="open-error" data-selectable="true">
          {openErrorText(state.name, state.error)}
        </p>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </Dialog>
    );
  }
  const fraction = state.total > 0 ? Math.min(1, state.done / state.total) : 1;
  return (
    <Dialog title="Opening project…" onClose={onClose} closeOnEscape={state.stalled} closeOnBackdrop={false} className="open-overlay">
      <p className="open-name">{state.name}</p>
      <p className="open-phase">{phaseLine(state.phase, state.done, state.total)}</p>
      <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(fraction * 100)}>
        <div className="progress-fill" style={{ width: `${fraction * 100}%` }} />
      </div>
      {state.stalled && (
        <>
          <p className="open-stall">{STALL_TEXT}</p>
          <div className="modal-actions">
            <button type="button" onClick={onClose}>
              Close
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
