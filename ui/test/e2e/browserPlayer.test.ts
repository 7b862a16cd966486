// The Audio page's browser player (no native engine): each channel's clips through two
// alternating voices (the next clip fetched only once a voice is free) and a crowd boost played
// from the library's sample file at its version.
import { beforeEach, describe, expect, it } from 'vitest';
import { seedNight } from '../standin/audio.mjs';
import { harnessForFile, until } from './harness';

const hf = harnessForFile();
const P = 'Night';
const base = `/api/projects/${P}`;

beforeEach(() => {
  const s = hf().api.state;
  const f = seedNight(s);
  const clips = ['desk1', 'desk2', 'desk3'].map((clip_name, i) => ({ clip_name, start_sec: i * 0.5, duration_sec: 0.5 }));
  s.audio[P] = {
    mix: { ...f.mix, crowd: { ...f.mix.crowd, beds: [{ sample_id: 'user/ab12', t_drop_sec: 0.8, pre_sec: 0.4, post_sec: 0.6, peak_gain_db: -3 }] } },
    timeline: f.timeline,
    wavSeconds: 0.5,
    previewPlan: { channels: [{ device_id: 'desk', clips }] },
  };
  s.features = { autoReframe: false, crowd: true };
  s.crowd.samples = [{ id: 'ab12', name: 'Cheer 1:02', kind: 'cheer', size: 'm', duration_sec: 1, version: 4 }];
});

describe('browser player', () => {
  it('plays a channel through two voices and the boost from its sample file', async () => {
    const page = await hf().newPage({ viewport: { width: 1440, height: 900 } });
    page.setDefaultTimeout(30_000);
    await page.goto(hf().pageUrl);
    await page.getByRole('button', { name: /Night/ }).click();
    await page.getByRole('tab', { name: /^Audio/ }).click();
    await page.locator('.strip').first().waitFor();
    await page.getByRole('button', { name: 'Play' }).first().click();
    const got = (clip: string) => hf().api.state.log.filter((r) => r.path === `${base}/corvane/audio/desk/${clip}`);
    await until(() => got('desk2').length === 1);
    // the third clip waits for the first voice to finish its clip
    expect(got('desk3')).toHaveLength(0);
    await until(() => got('desk3').length === 1);
    expect(got('desk3')[0].t - got('desk1')[0].t).toBeGreaterThanOrEqual(300);
    const sample = hf().api.state.log.filter((r) => r.path === '/api/mix/crowd-samples/ab12/file');
    expect(sample.map((r) => r.query)).toEqual([{ version: '4' }]);
    await page.close();
  });
});
