// The stopwatch notices: the status poll (only while no run goes) and one row per camera.
import { useEffect, useEffectEvent, useRef, useState } from 'react';
import type { Client } from '../../../api/projectContext';
import { EMPTY_STOPWATCH, hiddenKey, normaliseStopwatch, type StopwatchCamera, type StopwatchStatus } from './status';
import { hideLabel, stripRow } from './texts';

export const SCAN_POLL_MS = 2_000;

/** Reads the status; scans once per project when it has unread clips; re-reads every 2 s while scanning. */
export function useStopwatch(api: Client, project: string, running: boolean, tick: number, onScanEnd: () => void): StopwatchStatus {
  const [status, setStatus] = useState<StopwatchStatus>(EMPTY_STOPWATCH);
  const scanned = useRef(false);
  const wasScanning = useRef(false);
  const end = useEffectEvent(() => onScanEnd());
  useEffect(() => {
    if (running) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = async (): Promise<StopwatchStatus> => {
      try {
        return normaliseStopwatch(await api.corvaneStopwatch(project));
      } catch {
        return EMPTY_STOPWATCH;
      }
    };
    const step = async () => {
      let s = await read();
      if (!live) return;
      if (!scanned.current && s.available && s.unread > 0 && !s.scanning) {
        scanned.current = true;
        try {
          await api.corvaneStopwatchScan(project);
        } catch {
          // the read below tells what the backend does
        }
        s = await read();
        if (!live) return;
      }
      setStatus(s);
      if (wasScanning.current && !s.scanning) end();
      wasScanning.current = s.scanning;
      if (s.scanning) timer = setTimeout(() => void step(), SCAN_POLL_MS);
    };
    void step();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [api, project, running, tick]);
  return status;
}

function isHidden(project: string, device: string): boolean {
  try {
    return sessionStorage.getItem(hiddenKey(project, device)) === '1';
  } catch {
    return false;
  }
}

export function NoticeStrip(props: { project: string; status: StopwatchStatus; running: boolean; onChoose: (c: StopwatchCamera) => void }) {
  const [, setHiddenTick] = useState(0);
  if (props.running) return null;
  const rows = props.status.cameras.filter((c) => c.state === 'ask' || !isHidden(props.project, c.device_id));
  if (rows.length === 0) return null;
  return (
    <div className="sw-strip">
      {rows.map((c) => {
        const row = stripRow(c);
        return (
          <div key={c.device_id} className={`sw-row sw-${row.kind}`} data-camera={c.device_id}>
            <span className="sw-text">
              {row.before}
              {row.bold && <b>{row.bold}</b>}
              {row.after}
            </span>
            <button type="button" aria-haspopup="dialog" onClick={() => props.onChoose(c)}>
              {row.button}
            </button>
            {row.hideable && (
              <button
                type="button"
                className="sw-hide"
                aria-label={hideLabel(c.name)}
                title={hideLabel(c.name)}
                onClick={() => {
                  try {
                    sessionStorage.setItem(hiddenKey(props.project, c.device_id), '1');
                  } catch {
                    // storage refused: the row stays
                  }
                  setHiddenTick((n) => n + 1);
                }}
              >
                ×
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
