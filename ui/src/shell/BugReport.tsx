// The bug report dialog: a description, what goes with it, and the outcome.
import { useRef, useState, type ReactNode } from 'react';
import { Dialog } from '../kit/Dialog';
import { openWithSystem } from '../desktop/system';
import type { ShellBackend } from './backend';
import {
  reportFailureText,
  reportIncluded,
  reportIntro,
  reportSentText,
  SUPPORT_ADDRESS,
  UnconfirmedReport,
  type ReportProject,
} from './bugReportText';
import { busyControl } from '../kit/busy';

export const COPIED_MS = 1_500;

/** The text with the support address drawn as a link that opens a new mail. */
function withSupportLink(text: string): ReactNode {
  const at = text.indexOf(SUPPORT_ADDRESS);
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <a
        href={`mailto:${SUPPORT_ADDRESS}`}
        onClick={(e) => {
          e.preventDefault();
          openWithSystem(`mailto:${SUPPORT_ADDRESS}`).catch((err) => console.error('[quarn] mail open failed:', err));
        }}
      >
        {SUPPORT_ADDRESS}
      </a>
      {text.slice(at + SUPPORT_ADDRESS.length)}
    </>
  );
}

export function BugReport(props: { project: ReportProject | null; onClose: () => void; api: Pick<ShellBackend, 'reportBug'> }) {
  const { project, onClose, api } = props;
  const [text, setText] = useState('');
  const [open, setOpen] = useState(false);
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [sent, setSent] = useState<{ id: string; included: boolean } | null>(null);
  const [copied, setCopied] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const closeBtn = useRef<HTMLButtonElement>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const closable = sent !== null || (!sending && text.length === 0);

  const send = async () => {
    setSending(true);
    setFailure(null);
    try {
      const r = await api.reportBug(text.trim(), project?.name ?? null);
      if (!r || typeof r.reportId !== 'string' || !r.reportId) throw new UnconfirmedReport();
      setSent({ id: r.reportId, included: r.documentIncluded === true });
    } catch (e) {
      setFailure(reportFailureText(e));
    } finally {
      setSending(false);
    }
  };

  const copy = () => {
    if (!sent) return;
    navigator.clipboard?.writeText(sent.id).catch(() => undefined);
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <Dialog
      title="Report a bug"
      onClose={onClose}
      closeOnEscape={closable}
      closeOnBackdrop={closable}
      initialFocus={sent ? closeBtn : area}
      className="bug-report"
    >
      {sent ? (
        <div className="report-sent">
          <p className="report-thanks">Report sent. Thanks!</p>
          <p>{reportSentText(project?.name ?? null, sent.included)}</p>
          <p>
            Reference: <span className="mono" data-selectable="true">{sent.id}</span>{' '}
            <button type="button" onClick={copy}>
              {copied ? 'Copied' : 'Copy'}
            </button>
          </p>
          <div className="modal-actions">
            <button type="button" ref={closeBtn} onClick={onClose}>
              Close
            </button>
          </div>
        </div>
      ) : (
        <>
          <p>{reportIntro(project)}</p>
          <button type="button" className="link" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
            What's included
          </button>
          {open && (
            <ul className="report-included">
              {reportIncluded(project).map((l, i) => (
                <li key={i}>{l}</li>
              ))}
            </ul>
          )}
          <label className="report-label">
            What happened
            <textarea ref={area} rows={5} placeholder="Describe the problem…" value={text} onChange={(e) => setText(e.target.value)} />
          </label>
          {failure && (
            <p className="report-failure" role="alert" data-selectable="true">
              {withSupportLink(failure)}
            </p>
          )}
          <div className="modal-actions">
            <button type="button" onClick={onClose} {...busyControl(sending)}>
              Cancel
            </button>
            <button type="button" className="primary" onClick={send} {...busyControl(sending, text.trim().length === 0)}>
              {sending ? 'Sending…' : 'Send'}
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
