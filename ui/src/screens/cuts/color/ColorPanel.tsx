// The "Color" panel: one row per camera (conversion, intensity, proxies in Rec.709), the
// project's looks, bypass and the bake state.
import type { CameraInfo } from '../model/project';
import { useEffect, useRef, useState } from 'react';
import { GRADE_HINT } from '../../../grids/CellFurniture';
import type { ColorSettings, LookEntry } from '../model/types';
import {
  BYPASS_HINT, BYPASS_LABEL, DETECTION_TEXTS, LUT_MISSING_TEXT, NO_CAMERAS_TEXT, NOT_NATIVE_TEXT, STOCK_LUTS,
  ADD_CUBE_FAILED, ADD_CUBE_LABEL, EMPTY_LIBRARY, LUT_GROUPS, LUTS_LOAD_FAILED, NO_LUTS,
  addLook, cameraColor, cameraRow, chooserGroups, looksSummary, lutNames, lutStatus, moveLook, removeLook, setLookIntensity, type Detection, type LutEntry,
} from './colorModel';
import { useWindowListener } from '../../../kit/listen';

export interface ColorPanelProps {
  cameras: CameraInfo[];
  color: ColorSettings | undefined;
  detection: Record<string, Detection>;
  luts: LutEntry[];
  bypass: boolean;
  native: boolean;
  baking: boolean;
  failed: boolean;
  onCamera(device: string, patch: { conversion?: string | null; intensity?: number; proxies_rec709?: boolean | undefined }): void;
  onBypass(): void;
  onRetry(): void;
  lutsFailed: boolean;
  onLook(look: LookEntry[]): void;
  onAddCube(): Promise<boolean>;
  /** removes a LUT from the user's library; the failure's text, or null */
  onRemoveLut(id: string): Promise<string | null>;
  /** the camera on the program at the playhead */
  onAir: string | null;
  /** the camera picked on the wall for grading */
  grading: string | null;
  onGrade(device: string): void;
}

export function ColorPanel(p: ColorPanelProps) {
  const rows = useRef<HTMLUListElement>(null);
  useEffect(() => {
    if (p.grading) rows.current?.querySelector(`[data-device="${CSS.escape(p.grading)}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [p.grading]);
  const options = [...STOCK_LUTS.map((r) => 'stock:' + r[0]), ...p.luts.map((l) => l.id).filter((id) => !id.startsWith('stock:'))];
  return (
    <aside className="cuts-inspector color-panel" aria-label="Color">
      <h3>Color</h3>
      {!p.native && <p className="hint">{NOT_NATIVE_TEXT}</p>}
      <button type="button" aria-pressed={p.bypass} title={BYPASS_HINT} onClick={p.onBypass}>
        {BYPASS_LABEL}
      </button>
      {p.baking && <span className="status-word">Updating…</span>}
      {p.failed && (
        <span className="status-word error">
          Not applied{' '}
          <button type="button" onClick={p.onRetry}>
            Try again
          </button>
        </span>
      )}
      {p.cameras.length === 0 && <p>{NO_CAMERAS_TEXT}</p>}
      {p.cameras.length > 0 && (
        <label className="color-grade">
          Camera to grade
          <select value={p.grading ?? ''} onChange={(e) => p.onGrade(e.target.value)}>
            {p.grading === null && (
              <option
                value=""
                // eslint-disable-next-line kit/busy -- the placeholder shown until a camera is chosen is no choice of the list; an option takes no focus, so the select keeps it
                disabled
              >
                {GRADE_HINT}
              </option>
            )}
            {p.cameras.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
          {p.grading !== null && <span className="hint">{GRADE_HINT}</span>}
        </label>
      )}
      <ul className="color-rows" ref={rows}>
        {p.cameras.map((c) => {
          const row = cameraRow(p.color, c.id, p.detection[c.id], p.luts);
          const cc = cameraColor(p.color, c.id);
          const det = p.detection[c.id]?.proxies_detected;
          const value = cc.conversion === null ? 'none' : (cc.conversion ?? 'auto');
          const status = lutStatus({ onAir: c.id === p.onAir, bypass: p.bypass, failed: p.failed, baking: p.baking });
          return (
            <li key={c.id} className={c.id === p.grading ? 'color-row grading' : 'color-row'} data-device={c.id} aria-current={c.id === p.grading || undefined}>
              <span className="color-camera">
                {c.name} {status && <span className="status-word">{status}</span>}
              </span>
              <span className="color-word">{row.word}</span>
              <span className="color-detail">{row.detail}</span>
              {row.missing && <span className="error">{LUT_MISSING_TEXT}</span>}
              <select aria-label={`${c.name} conversion`} value={value} onChange={(e) => p.onCamera(c.id, { conversion: e.target.value === 'none' ? null : e.target.value })}>
                <option value="auto">Auto</option>
                <option value="none">None</option>
                {options.map((id) => (
                  <option key={id} value={id}>
                    {lutNames(id, p.luts).name}
                  </option>
                ))}
              </select>
              <input type="range" min={0} max={100} aria-label={`${c.name} intensity`} value={cc.intensity} onChange={(e) => p.onCamera(c.id, { intensity: Number(e.target.value) })} />
              <label className="color-proxies">
                Proxies already in Rec.709
                <select
                  value={cc.proxies_rec709 === undefined ? 'auto' : cc.proxies_rec709 ? 'on' : 'off'}
                  onChange={(e) => p.onCamera(c.id, { proxies_rec709: e.target.value === 'auto' ? undefined : e.target.value === 'on' })}
                >
                  <option value="auto">Auto</option>
                  <option value="on">On</option>
                  <option value="off">Off</option>
                </select>
              </label>
              {det && <span className="hint">{DETECTION_TEXTS[det]}</span>}
            </li>
          );
        })}
      </ul>
      <Looks {...p} />
    </aside>
  );
}

function Looks(p: ColorPanelProps) {
  const look = p.color?.look ?? [];
  const [choosing, setChoosing] = useState(false);
  const [addFailed, setAddFailed] = useState(false);
  const [removeFailed, setRemoveFailed] = useState<string | null>(null);
  // a reorder by dragging a look's name; Escape cancels it
  const [reorder, setReorder] = useState<{ from: number } | null>(null);
  useWindowListener(
    'keydown',
    (e) => {
      if (reorder && e.key === 'Escape') setReorder(null);
    },
    true,
  );
  const groups = chooserGroups(p.luts);
  return (
    <section aria-label="Look, for the whole project">
      <h4>Look, for the whole project</h4>
      <p className="hint">
        {looksSummary(look)} · Add a look to all cameras.
      </p>
      <ol className="looks" title="Drag to reorder. Use Alt+↑ or Alt+↓.">
        {look.map((l, i) => {
          const n = lutNames(l.lut, p.luts).name;
          return (
            // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions -- a look's row moves in the list with Alt+↑/↓; no role names a row that reorders, and a listbox would take the arrows from its slider
            <li
              key={`${l.lut}-${i}`}
              // eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex -- the row takes the focus for its Alt+↑/↓ move
              tabIndex={0}
              data-index={i}
              className={reorder?.from === i ? 'dragging' : undefined}
              onKeyDown={(e) => {
                if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
                e.preventDefault();
                p.onLook(moveLook(look, i, i + (e.key === 'ArrowUp' ? -1 : 1)));
              }}
            >
              <span
                className="look-grip"
                onPointerDown={(e) => {
                  e.currentTarget.setPointerCapture(e.pointerId);
                  setReorder({ from: i });
                }}
                onPointerUp={(e) => {
                  const r = reorder;
                  setReorder(null);
                  const to = Number((document.elementFromPoint(e.clientX, e.clientY)?.closest('.looks li') as HTMLElement | null)?.dataset.index);
                  if (r && Number.isInteger(to) && to !== r.from) p.onLook(moveLook(look, r.from, to));
                }}
              >
                {n}
              </span>
              <input type="range" min={0} max={100} aria-label={`${n} intensity`} value={l.intensity} onChange={(e) => p.onLook(setLookIntensity(look, i, Number(e.target.value)))} />
              <button type="button" aria-label={`Remove ${n}`} onClick={() => p.onLook(removeLook(look, i))}>
                ×
              </button>
            </li>
          );
        })}
      </ol>
      <button type="button" aria-expanded={choosing} onClick={() => setChoosing(!choosing)}>
        Add look
      </button>
      {choosing && (
        <div className="lut-chooser">
          {p.lutsFailed && <p className="error">{LUTS_LOAD_FAILED}</p>}
          {p.luts.length === 0 && !p.lutsFailed && <p className="hint">{NO_LUTS}</p>}
          {LUT_GROUPS.map((g) => (
            <div key={g} role="group" aria-label={g}>
              <h5>{g}</h5>
              {g === 'Library' && groups.Library.length === 0 && <p className="hint">{EMPTY_LIBRARY}</p>}
              {groups[g].map((id) => {
                const n = lutNames(id, p.luts).name;
                const pick = (
                  <button
                    key={id}
                    type="button"
                    onClick={() => {
                      p.onLook(addLook(look, id));
                      setChoosing(false);
                    }}
                  >
                    {n}
                  </button>
                );
                if (g !== 'Library') return pick;
                return (
                  <span key={id} className="lut-entry">
                    {pick}
                    <button type="button" aria-label={`Remove ${n}`} onClick={async () => setRemoveFailed(await p.onRemoveLut(id))}>
                      ×
                    </button>
                  </span>
                );
              })}
              {g === 'Library' && removeFailed && <p className="error">{removeFailed}</p>}
            </div>
          ))}
          <button
            type="button"
            onClick={async () => {
              setAddFailed(!(await p.onAddCube()));
            }}
          >
            {ADD_CUBE_LABEL}
          </button>
          {addFailed && <p className="error">{ADD_CUBE_FAILED}</p>}
        </div>
      )}
    </section>
  );
}
