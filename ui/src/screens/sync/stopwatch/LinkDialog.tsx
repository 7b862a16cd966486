// "Whose stopwatch is this?": the proof frames, the recordings that could hold the stopwatch,
// the frame stepper and the link request.
import { useRef, useState } from 'react';
import { errorText } from '../../../api/errors';
import { HttpError } from '../../../api/http';
import type { Client } from '../../../api/projectContext';
import { Dialog } from '../../../kit/Dialog';
import type { StopwatchCamera } from './status';
import {
  DIALOG_TITLE, LINK_409, LINK_FAILED, MANUAL, PICK_PROMPT, addedSourceId, candidateMeta, clampNudge, firstChoice, fitsText, helpText, linkBody, NUDGE_LIMIT, nudgeText, primary, proofLine,
} from './texts';
import { busyControl, unavailableControl } from '../../../kit/busy';

export interface LinkDialogProps {
  api: Client;
  project: string;
  camera: StopwatchCamera;
  reopenedWith: string | null;
  onClose: () => void;
  /** saved: the screen refreshes and the frame is told */
  onSaved: () => void;
  /** re-reads the stopwatch status and returns the camera's new entry */
  reread: () => Promise<StopwatchCamera | null>;
  /** the added recording is not a candidate yet: a smart run, then the dialog again */
  onNeedsRun: (recording: string) => void;
}

export function LinkDialog(p: LinkDialogProps) {
  const [cam, setCam] = useState(p.camera);
  const [choice, setChoice] = useState<string | null>(() => firstChoice(p.camera, p.reopenedWith));
  const [proof, setProof] = useState(0);
  const [nudge, setNudge] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [imgFailed, setImgFailed] = useState<Record<number, boolean>>({});
  const list = useRef<HTMLDivElement>(null);
  const cands = cam.candidates ?? [];
  const proofs = cam.proofs ?? [];
  const pr = proofs[proof];
  const anyFits = cands.some((c) => c.fits > 0);
  const choices = [...cands.map((c) => c.device_id), MANUAL];
  const btn = primary(cam, choice);
  const linked = cam.link?.mode === 'recording';
  const placedCount = (cam.placed?.stopwatch ?? 0) + (cam.placed?.follows ?? 0) + (cam.placed?.clock ?? 0);

  const save = async () => {
    if (!choice) return;
    setBusy(true);
    setError(null);
    try {
      await p.api.corvaneStopwatchLink(p.project, linkBody(cam, choice, nudge));
      p.onSaved();
      p.onClose();
    } catch (e) {
      setError(e instanceof HttpError && e.status === 409 ? LINK_409 : errorText(e, LINK_FAILED));
    } finally {
      setBusy(false);
    }
  };

  const addRecording = async () => {
    const picked = await p.api.pickFolder(PICK_PROMPT).catch(() => ({ path: null }));
    if (!picked.path) return;
    let id: string | null = null;
    try {
      id = addedSourceId(await p.api.linkSource(p.project, picked.path));
    } catch (e) {
      if (e instanceof HttpError && e.status === 409) id = addedSourceId(null, e);
      else {
        setError(errorText(e, LINK_FAILED));
        return;
      }
    }
    if (!id) return;
    const fresh = await p.reread();
    if (fresh && (fresh.candidates ?? []).some((c) => c.device_id === id)) {
      setCam(fresh);
      setChoice(id);
    } else {
      p.onClose();
      p.onNeedsRun(id);
    }
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const i = choice === null ? -1 : choices.indexOf(choice);
    const n = choices.length;
    const next = choices[(((i < 0 ? (e.key === 'ArrowDown' ? -1 : 0) : i) + (e.key === 'ArrowDown' ? 1 : -1)) % n + n) % n];
    setChoice(next);
    list.current?.querySelector<HTMLElement>(`[data-choice="${CSS.escape(next)}"]`)?.focus();
  };

  return (
    <Dialog title={DIALOG_TITLE} onClose={p.onClose} className="sw-dialog">
      <p>{helpText(cam)}</p>
      {pr && (
        <figure className="sw-proof">
          {!imgFailed[proof] && (
            <div className="sw-frame">
              <img src={p.api.corvaneStopwatchFrameUrl(p.project, cam.device_id, pr.clip_name)} alt="" onError={() => setImgFailed((f) => ({ ...f, [proof]: true }))} />
              {pr.box && (
                <span
                  className="sw-box"
                  style={{ left: `${pr.box[0] * 100}%`, top: `${pr.box[1] * 100}%`, width: `${pr.box[2] * 100}%`, height: `${pr.box[3] * 100}%` }}
                />
              )}
            </div>
          )}
          <figcaption>
            <b>{pr.value_text}</b> {proofLine(pr.t_sec, pr.clip_name)}
          </figcaption>
          <div className="sw-pager">
            <button type="button" aria-label="Previous clip" {...unavailableControl(proof === 0)} onClick={() => setProof((i) => i - 1)}>
              ‹
            </button>
            <span>
              Clip {proof + 1} of {proofs.length}
            </span>
            <button type="button" aria-label="Next clip" {...unavailableControl(proof >= proofs.length - 1)} onClick={() => setProof((i) => i + 1)}>
              ›
            </button>
          </div>
        </figure>
      )}
      <h3>{anyFits ? 'Recordings in this project' : 'No recording matches yet'}</h3>
      {/* eslint-disable-next-line jsx-a11y/interactive-supports-focus -- the arrow keys bubble up from the choices, each a focusable radio button: the group itself takes no focus */}
      <div className="sw-choices" role="radiogroup" ref={list} onKeyDown={onKey}>
        {cands.map((c) => (
          <button
            type="button"
            key={c.device_id}
            role="radio"
            aria-checked={choice === c.device_id}
            data-choice={c.device_id}
            tabIndex={choice === c.device_id || (choice === null && c === cands[0]) ? 0 : -1}
            className="sw-choice"
            onClick={() => setChoice(c.device_id)}
          >
            <span className="sw-choice-name">{c.name}</span>
            <span className="sw-choice-meta">{candidateMeta(c, c.device_id === cam.suggested_device_id)}</span>
            <span className="sw-choice-fits">{fitsText(c)}</span>
          </button>
        ))}
        <button type="button" className="sw-add" onClick={() => void addRecording()}>
          Add a recording…
        </button>
        <button type="button" role="radio" aria-checked={choice === MANUAL} data-choice={MANUAL} tabIndex={choice === MANUAL ? 0 : -1} className="sw-choice" onClick={() => setChoice(MANUAL)}>
          I don't have its audio. I'll place these clips by hand.
        </button>
      </div>
      {linked && (
        <div className="sw-stepper">
          <span>Shift all {placedCount} clips of this phone</span>
          <button type="button" aria-label="One frame earlier" {...unavailableControl(nudge <= -NUDGE_LIMIT)} onClick={() => setNudge((n) => clampNudge(n - 1))}>
            −
          </button>
          <output className="mono">{nudgeText(nudge)}</output>
          <button type="button" aria-label="One frame later" {...unavailableControl(nudge >= NUDGE_LIMIT)} onClick={() => setNudge((n) => clampNudge(n + 1))}>
            +
          </button>
        </div>
      )}
      {error && (
        <p className="sw-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" onClick={p.onClose}>
          Not now
        </button>
        <button type="button" className="primary" {...busyControl(busy, btn.disabled)} onClick={() => void save()}>
          {btn.label}
        </button>
      </div>
    </Dialog>
  );
}
