// The "Color" panel: one row per camera (conversion, intensity, proxies in Rec.709), the
// project's looks, bypass and the bake state.
import type { CameraInfo } from '../model/project';
import type { ColorSettings } from '../model/types';
import {
  BYPASS_HINT, BYPASS_LABEL, DETECTION_TEXTS, LUT_MISSING_TEXT, NO_CAMERAS_TEXT, NOT_NATIVE_TEXT, STOCK_LUTS,
  cameraColor, cameraRow, looksSummary, lutNames, type Detection, type LutEntry,
} from './colorModel';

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
}

export function ColorPanel(p: ColorPanelProps) {
  const options = [...STOCK_LUTS.map((r) => 'stock:' + r[0]), ...p.luts.map((l) => l.id).filter((id) => !id.startsWith('stock:'))];
  return (
    <aside className="cuts-inspector color-panel" aria-label="Color" data-tour="cuts.color">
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
      <ul className="color-rows">
        {p.cameras.map((c) => {
          const row = cameraRow(p.color, c.id, p.detection[c.id], p.luts);
          const cc = cameraColor(p.color, c.id);
          const det = p.detection[c.id]?.proxies_detected;
          const value = cc.conversion === null ? 'none' : (cc.conversion ?? 'auto');
          return (
            <li key={c.id} className="color-row" data-device={c.id}>
              <span className="color-camera">{c.name}</span>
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
      <h4>Look, for the whole project</h4>
      <p className="hint">{looksSummary(p.color?.look)}</p>
    </aside>
  );
}
