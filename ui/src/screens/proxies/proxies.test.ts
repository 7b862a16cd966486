import { describe, expect, it } from 'vitest';
import { choiceKey, generateBody, linkLabel, linksOf, notFoundText, parseFind, selectAll } from './findModel';

const reply = {
  groups: [
    { device_id: 'cam_A7S', name: 'cam_A7S', clips: [{ clip_name: 'A.MP4', candidates: [{ path: '/p/A_proxy.mp4' }, { path: '/p/A_alt.mp4' }] }, { clip_name: 'B.MP4', candidates: [] }] },
    { device_id: 'cam_FX3', clips: [{ clip_name: 'F.MP4', candidates: [{ path: '/p/F_proxy.mp4', name: 'F proxy' }] }] },
    { name: 'no id' },
  ],
  warnings: ['too_deep', 'unknown'],
};

describe('find proxies', () => {
  it('groups, names, warnings', () => {
    const r = parseFind(reply);
    expect(r.groups.map((g) => [g.name, g.clips.length])).toEqual([['cam_A7S', 2], ['cam_FX3', 1]]);
    expect(r.groups[0].clips[0].candidates[0].name).toBe('A_proxy.mp4');
    expect(r.warnings).toEqual(["Some folders are deeper than six levels, so they weren't searched. Choose a folder closer to the proxies."]);
  });
  it.each([
    [[], 'Not found'],
    [['no_clips', 'unknown'], 'Not found'],
    [['too_deep'], 'Not found yet'],
    [['too_big'], 'Not found yet'],
  ])('a clip without candidates after warnings %j: %s', (warnings, text) => {
    expect(notFoundText(parseFind({ ...reply, warnings }))).toBe(text);
  });
  it('select all takes the first candidate; links keep the reply order and only known paths', () => {
    const r = parseFind(reply);
    const chosen = selectAll(r);
    expect(linksOf(r, chosen)).toEqual([
      { device_id: 'cam_A7S', clip_name: 'A.MP4', path: '/p/A_proxy.mp4' },
      { device_id: 'cam_FX3', clip_name: 'F.MP4', path: '/p/F_proxy.mp4' },
    ]);
    chosen.set(choiceKey('cam_FX3', 'F.MP4'), '/elsewhere.mp4');
    expect(linksOf(r, chosen)).toHaveLength(1);
    expect([linkLabel(1), linkLabel(2)]).toEqual(['Link 1 proxy', 'Link 2 proxies']);
  });
  it('generate body', () => {
    expect(generateBody(['a', 'b', 'c'], new Set(['b']), 720, false, false)).toEqual({ device_ids: ['a', 'c'], height: 720, watermark: false });
    expect(generateBody(['a'], new Set(), 540, true, true)).toEqual({ device_ids: ['a'], height: 540, watermark: true, only_without_proxy: true });
  });
});
