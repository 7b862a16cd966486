// The drop zone's offer to send the layout of a card that was not recognised (names and sizes of
// its files, no footage), until the user dismisses it for good.
import { useState } from 'react';
import { reportCardLayout } from '../../api/client';
import { reportFailureText } from '../../shell/bugReportText';
import type { Volume } from './labels';
import { busyControl } from '../../kit/busy';

export const LAYOUT_BANNER_DISMISSED = 'quarn.dropzone.cardLayoutBannerDismissed';

/** The banner's text for a card of the detected model (or none). */
export const layoutBannerText = (model: string | null | undefined): string =>
  `Camera not recognized (detected: «${model || 'unknown'}»). Send the card layout so we can add support. No footage is sent.`;

export function LayoutBanner({ volume }: { volume: Volume }) {
  const [dismissed, setDismissed] = useState(() => localStorage.getItem(LAYOUT_BANNER_DISMISSED) === 'true');
  const [state, setState] = useState<{ phase: 'idle' | 'sending' | 'sent' | 'failed'; text?: string }>({ phase: 'idle' });
  if (dismissed) return null;
  const send = async () => {
    setState({ phase: 'sending' });
    try {
      await reportCardLayout(volume.path, '');
      setState({ phase: 'sent' });
    } catch (e) {
      setState({ phase: 'failed', text: reportFailureText(e, 'layout', 'Retry') });
    }
  };
  return (
    <div className="import-layout-banner" role="status">
      <p>{state.phase === 'sent' ? 'Layout sent. Thanks!' : layoutBannerText(volume.camera_model)}</p>
      {state.phase === 'failed' && <p className="import-error">{state.text}</p>}
      <div className="import-actions">
        {state.phase !== 'sent' && (
          <button type="button" {...busyControl(state.phase === 'sending')} onClick={() => void send()}>
            {state.phase === 'sending' ? 'Sending…' : state.phase === 'failed' ? 'Retry' : 'Send layout'}
          </button>
        )}
        <button
          type="button"
          onClick={() => {
            localStorage.setItem(LAYOUT_BANNER_DISMISSED, 'true');
            setDismissed(true);
          }}
        >
          Dismiss
        </button>
      </div>
    </div>
  );
}
