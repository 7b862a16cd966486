// A channel's presets: the offered ones, "Reset to preset", and importing a preset file.
import { useState } from 'react';
import * as client from '../../../api/client';
import { busyControl } from '../../../kit/busy';
import { errorText } from '../../../api/errors';
import type { MixChannel } from '../../../mixplay/wire';
import { IMPORT_FAILED, offeredPresets, readPresetFile, rolePreset, type Preset } from './presets';

export function PresetPanel({
  presets,
  venue,
  channel,
  locked,
  onApply,
  onImported,
}: {
  presets: Preset[];
  venue: string;
  channel: MixChannel;
  locked: boolean;
  onApply: (p: Preset) => void;
  onImported: () => void;
}) {
  const [note, setNote] = useState<string | null>(null);
  const offered = offeredPresets(presets, venue, channel.role ?? '');
  const role = rolePreset(presets, venue, channel.role ?? '', !!channel.primary);
  return (
    <div className="preset-panel">
      <select
        aria-label="Preset"
        value={offered.some((p) => p.id === channel.preset) ? (channel.preset as string) : ''}
        {...busyControl(locked)}
        onChange={(e) => {
          const p = offered.find((x) => x.id === e.target.value);
          if (p) onApply(p);
        }}
      >
        <option value="">Choose a preset</option>
        {offered.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
      <button type="button" {...busyControl(locked, !locked && !role)} onClick={() => role && onApply(role)}>
        Reset to preset
      </button>
      <label className="preset-import">
        Import preset…
        <input
          type="file"
          accept=".json,application/json"
          onChange={async (e) => {
            const f = e.target.files?.[0];
            e.target.value = '';
            if (!f) return;
            const read = readPresetFile(f.size > 1024 * 1024 ? '' : await f.text(), f.size);
            if (!read.ok) return setNote(read.error);
            try {
              const r = await client.importMixPreset(read.body);
              setNote(`Imported "${String((r as { preset?: { name?: unknown } })?.preset?.name ?? '')}"`);
              onImported();
            } catch (err) {
              setNote(errorText(err, IMPORT_FAILED));
            }
          }}
        />
      </label>
      {note && <span className="preset-note">{note}</span>}
    </div>
  );
}
