import { describe, expect, it } from 'vitest';
import { referenceClips, referenceDevice } from '../model/project';
import { fillView, waveLaneText } from './TimelineWave';

describe('session waveform lane', () => {
  it('the reference: the audio master, else the first source; its placed files by start', () => {
    const sources = [{ device_id: 'room' }, { device_id: 'dj' }];
    expect(referenceDevice({ audio_sources: sources, sync_data: { corvane_master: 'dj' } })).toBe('dj');
    expect(referenceDevice({ audio_sources: sources, sync_data: { corvane_master: 'gone' } })).toBe('room');
    expect(referenceDevice({ audio_sources: [] })).toBeNull();
    const clips = [
      { device_id: 'dj', start_sec: 90, end_sec: 180, status: 'auto_accepted', clip_name: 'DJ2.wav' },
      { device_id: 'dj', start_sec: 0, end_sec: 90, status: 'manual_override', clip_name: 'DJ1.wav' },
      { device_id: 'dj', start_sec: 0, end_sec: 10, status: 'unhooked', clip_name: 'DJ0.wav' },
      { device_id: 'room', start_sec: 0, end_sec: 10, status: 'auto_accepted', clip_name: 'R.wav' },
    ];
    expect(referenceClips('dj', clips).map((c) => c.clip)).toEqual(['DJ1.wav', 'DJ2.wav']);
    expect(referenceClips(null, clips)).toEqual([]);
  });

  it('texts: no master, a failed file (the Part keeps a blank before the reason), provisional peaks', () => {
    const ok = { status: 'ready', provisional: false, error: null };
    expect(waveLaneText(false, [])).toBe('No audio master, so no waveform');
    expect(waveLaneText(true, [ok, { status: 'error', provisional: false, error: 'Waveform failed: disk' }])).toBe('Waveform unavailable Waveform failed: disk');
    expect(waveLaneText(true, [{ ...ok, provisional: true }])).toBe('First file only: the session audio is still preparing');
    expect(waveLaneText(true, [ok])).toBeNull();
  });

  it('each column takes the loudest file there; files outside the view are not read', () => {
    const read: string[] = [];
    const fill = (key: string, part: Float32Array, t0: number, spc: number, offset: number) => {
      read.push(key);
      for (let i = 0; i < part.length; i++) part[i] = t0 + i * spc >= offset ? (key === 'a' ? 0.5 : 0.25) : 0;
      return true;
    };
    const out = new Float32Array(4);
    const any = fillView(out, [{ key: 'a', startSec: 1, endSec: 3 }, { key: 'b', startSec: 0, endSec: 10 }, { key: 'c', startSec: 50, endSec: 60 }], 0, 1, fill);
    expect(any).toBe(true);
    expect([...out]).toEqual([0.25, 0.5, 0.5, 0.5]);
    expect(read).toEqual(['a', 'b']);
  });
});
