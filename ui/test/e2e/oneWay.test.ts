// Menus, dialogs and tool buttons of the Cuts screen and the X-ray on the built bundle, each
// behaving the one way the interface's controls behave.
import { join } from 'node:path';
import type { Page } from './driver/page';
import { describe, expect, it } from 'vitest';
import { controlProblems, dialogProblems, focusedName, installRules, looksOn, toggleProblems } from './controls';
import { cutsFixture, openCuts, P } from './cutsFixtures';
import { harnessForFile, pageErrors, SHOTS } from './harness';

const hf = harnessForFile({ engines: 'both' });
cutsFixture(hf);
const base = `/api/projects/${encodeURIComponent(P)}`;
const posted = (path: string) => hf().api.state.log.filter((r) => r.path === `${base}${path}` && r.method === 'POST');

/** Club Night on Cuts at 1280×800, with the rules installed; `bridge` adds the fake desktop program. */
async function open(opts: { bridge?: { replies?: Record<string, unknown> } } = {}): Promise<Page> {
  const page = await openCuts(hf(), { viewport: { width: 1280, height: 800 }, bridge: opts.bridge });
  await installRules(page);
  return page;
}

describe("a camera's menu", () => {
  it.each([
    ['Generate proxy', 'Generate proxies'],
    ['Reveal in file manager', null],
    ['Attach proxy…', null],
  ])('"%s" closes the menu and gives the focus back to its button; a dialog it opens closes on one Escape', async (item, dialogName) => {
    const page = await open({ bridge: { replies: { pick_native_paths: { value: null } } } });
    const button = page.getByRole('button', { name: 'Commands for cam_A7S' });
    await button.click();
    await page.getByRole('menuitem', { name: item }).click();
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    if (dialogName) {
      const dialog = page.getByRole('dialog', { name: dialogName });
      await dialog.waitFor();
      await page.screenshot({ path: join(SHOTS, 'camera-menu-choice.png') });
      await page.keyboard.press('Escape');
      await expect.poll(() => dialog.count()).toBe(0);
    }
    expect(await page.getByRole('menu').count()).toBe(0);
    await expect.poll(() => focusedName(page)).toBe('Commands for cam_A7S');
    await page.close();
  });

  it('"Attach proxy…" whose file picker fails shows the failure on the camera, with no unhandled error', async () => {
    const page = await open({ bridge: { replies: { pick_native_paths: { reject: 'A file picker is already open.' } } } });
    const errors = await pageErrors(page);
    await page.getByRole('button', { name: 'Commands for cam_A7S' }).click();
    await page.getByRole('menuitem', { name: 'Attach proxy…' }).click();
    const badge = page.locator('[data-cell="cuts-wall:cam_A7S"]').getByRole('status', { name: 'Attach failed' });
    await badge.waitFor();
    expect(await badge.getAttribute('title')).toContain('A file picker is already open.');
    expect(posted('/cuts/proxy/attach')).toEqual([]);
    expect(await errors()).toEqual([]);
    // said once, on the camera: the menu opened again does not repeat it
    await page.getByRole('button', { name: 'Commands for cam_A7S' }).click();
    await expect.poll(() => page.getByRole('menu', { name: 'Commands for cam_A7S' }).innerText()).not.toContain('already open');
    await page.close();
  });

  it('a turn that fails shows on the camera, and the next turn that works clears it', async () => {
    const cutsVideo = hf().api.state.cutsVideo;
    cutsVideo.rotateReply = { status: 500, body: { detail: 'The card is read-only.' } };
    const page = await open();
    const button = page.getByRole('button', { name: 'Commands for cam_A7S' });
    const menu = page.getByRole('menu', { name: 'Commands for cam_A7S' });
    const turn = menu.getByRole('menuitem', { name: 'Rotate clockwise' });
    await button.click();
    await turn.click();
    const badge = page.locator('[data-cell="cuts-wall:cam_A7S"]').getByRole('status', { name: 'Rotate failed' });
    await badge.waitFor();
    expect(await badge.getAttribute('title')).toBe('The card is read-only.');
    expect(posted('/cuts/video/cam_A7S/A.MP4/rotate')).toHaveLength(1);
    // the menu opened again offers the turn, and says nothing of the failure
    await button.click();
    await expect.poll(() => turn.isEnabled()).toBe(true);
    expect(await menu.innerText()).not.toContain('read-only');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SHOTS, 'camera-menu-rotate-failed.png') });
    cutsVideo.rotateReply = null;
    await turn.click();
    await expect.poll(() => posted('/cuts/video/cam_A7S/A.MP4/rotate').length).toBe(2);
    await expect.poll(() => badge.count()).toBe(0);
    await page.close();
  });
});

describe('the Select and Blade tools', () => {
  it('the tool that is on looks on and the other as at rest, switched by C and V and by a click', async () => {
    const page = await open();
    const tools = page.getByRole('group', { name: 'Tools' });
    const select = tools.getByRole('button', { name: /^Select/ });
    const blade = tools.getByRole('button', { name: 'Blade tool' });
    const steps: [string, () => Promise<unknown>, 'select' | 'blade'][] = [
      ['at first', async () => {}, 'select'],
      ['C', () => page.keyboard.press('c'), 'blade'],
      ['V', () => page.keyboard.press('v'), 'select'],
      ['a click on Blade', () => blade.click(), 'blade'],
    ];
    for (const [what, act, on] of steps) {
      await act();
      await page.mouse.move(1, 1);
      await expect.poll(() => blade.getAttribute('aria-pressed'), { message: what }).toBe(String(on === 'blade'));
      expect([await looksOn(select), await looksOn(blade)], what).toEqual([on === 'select', on === 'blade']);
      if (what === 'C') await page.locator('.cuts-header').screenshot({ path: join(SHOTS, 'tools-blade-on.png') });
    }
    expect(await toggleProblems(page.locator('.cuts-header'))).toEqual([]);
    await page.close();
  });
});

describe('New sequence', () => {
  it('a choice made is offered no more; with two more sequences the toolbar keeps one row at 1280 px', async () => {
    const page = await open();
    const header = page.locator('.cuts-header');
    const rowHeight = (await header.boundingBox())!.height;
    const wallTop = (await page.locator('.cuts-body').boundingBox())!.y;
    const button = page.getByRole('button', { name: 'New sequence' });
    const offered = async () => {
      await button.click();
      await page.getByRole('menu', { name: 'New sequence' }).waitFor();
      const items = await page.getByRole('menuitem').allInnerTexts();
      await page.keyboard.press('Escape');
      return items;
    };
    expect(await offered()).toEqual(['Track One Drop 1', 'Track One Drop 2']);
    await button.click();
    await page.getByRole('menuitem', { name: 'Track One Drop 1' }).click();
    await page.getByRole('tab', { name: 'Track One Drop 1' }).waitFor();
    expect(await offered()).toEqual(['Track One Drop 2']);
    await button.click();
    await page.getByRole('menuitem', { name: 'Track One Drop 2' }).click();
    await page.getByRole('tab', { name: 'Track One Drop 2' }).waitFor();
    // nothing left to make: the button says so
    await expect.poll(() => button.isDisabled()).toBe(true);
    expect(await button.getAttribute('title')).toBe('Each drop and your In/Out already have a sequence.');
    expect(posted('/cuts/sequences').map((r) => (r.body as { label: string }).label)).toEqual(['Track One Drop 1', 'Track One Drop 2']);
    // one row: the header as high as before, the wall where it was, every control whole in the window
    expect((await header.boundingBox())!.height).toBeCloseTo(rowHeight, 0);
    expect((await page.locator('.cuts-body').boundingBox())!.y).toBeCloseTo(wallTop, 0);
    const tops = await header.locator(':scope > *').evaluateAll((els) => els.filter((e) => e.getBoundingClientRect().width > 0).map((e) => e.getBoundingClientRect()));
    expect(tops.every((r) => r.right <= 1280 && r.bottom <= rowHeight + 80)).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'sequences-one-row.png') });
    await page.close();
  });
});

describe('Reframe', () => {
  it.each([
    ['Reframe this cut', 'This cut'],
    ['the toolbar Reframe', 'Camera'],
  ])('from Multicam, %s opens it on the Program, where its keys move the picture; Multicam closes it', async (how, scope) => {
    const page = await open();
    expect(await page.getByRole('radio', { name: 'Multicam' }).getAttribute('aria-checked')).toBe('true');
    if (how === 'Reframe this cut') await page.getByRole('button', { name: 'Reframe this cut' }).click();
    else await page.getByRole('button', { name: 'Reframe', exact: true }).click();
    const inspector = page.getByRole('complementary', { name: 'Reframe picture' });
    await inspector.waitFor();
    expect(await page.getByRole('radio', { name: 'Program' }).getAttribute('aria-checked')).toBe('true');
    expect(await page.getByRole('radio', { name: scope }).getAttribute('aria-checked')).toBe('true');
    await page.locator('[data-cell="cuts-program"]').waitFor();
    if (how === 'Reframe this cut') await page.screenshot({ path: join(SHOTS, 'reframe-from-multicam.png') });
    // the focus is on the Reframe button (the inspector's keys act), not on the page's body
    await expect.poll(() => focusedName(page)).toBe('Reframe');
    const x = inspector.getByRole('slider', { name: 'X', exact: true });
    const before = Number(await x.inputValue());
    await page.keyboard.press('ArrowRight');
    await expect.poll(async () => Number(await x.inputValue())).toBeGreaterThan(before);
    await page.getByRole('radio', { name: 'Multicam' }).click();
    await expect.poll(() => inspector.count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Reframe', exact: true }).getAttribute('aria-pressed')).toBe('false');
    await page.close();
  });
});

describe('the focus', () => {
  it.each([
    ['Reframe this cut', 'Reframe'],
    ['Escape out of Reframe', 'Reframe'],
    ["Cancel in Generate proxies, from a camera's menu", 'Commands for cam_A7S'],
  ])('after %s it is on "%s"', async (what, where) => {
    const page = await open();
    if (what === 'Reframe this cut') {
      await page.getByRole('button', { name: 'Reframe this cut' }).click();
    } else if (what === 'Escape out of Reframe') {
      await page.getByRole('button', { name: 'Reframe this cut' }).click();
      const inspector = page.getByRole('complementary', { name: 'Reframe picture' });
      await inspector.getByRole('radio', { name: 'Camera' }).click();
      await page.keyboard.press('Escape');
      await expect.poll(() => inspector.count()).toBe(0);
    } else {
      await page.getByRole('button', { name: 'Commands for cam_A7S' }).click();
      await page.getByRole('menuitem', { name: 'Generate proxy' }).click();
      const dialog = page.getByRole('dialog', { name: 'Generate proxies' });
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await expect.poll(() => dialog.count()).toBe(0);
    }
    await expect.poll(() => focusedName(page)).toBe(where);
    await page.close();
  });
});

describe('dialogs and panels in the interface controls, whole at 1280×800', () => {
  it('Generate proxies and the Proxies panel: no browser fieldset, radios, checkboxes or bullets', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Proxies', exact: true }).click();
    const panel = page.getByRole('complementary', { name: 'Proxies' });
    await panel.getByRole('switch', { name: 'Proxy' }).waitFor();
    expect(await controlProblems(panel)).toEqual([]);
    await panel.screenshot({ path: join(SHOTS, 'proxies-switch.png') });
    await panel.getByRole('button', { name: 'Prepare proxies…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Generate proxies' });
    await dialog.waitFor();
    expect(await dialogProblems(dialog)).toEqual([]);
    // the resolution is a choice of the interface's own, and the leave-out boxes a plain list
    await dialog.getByRole('radio', { name: '720p' }).click();
    await expect.poll(() => looksOn(dialog.getByRole('radio', { name: '720p' }))).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'generate-proxies-dialog.png') });
    await page.close();
  });

  it('Cook settings: the dialog lies whole in the window, its buttons on one line; the current rhythm looks chosen as the range does', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Cook settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Let Ruxo cook' });
    await dialog.getByText('Preview of the cuts').waitFor();
    expect(await dialogProblems(dialog)).toEqual([]);
    const rhythm = dialog.getByRole('radiogroup', { name: 'Pace' }).getByRole('radio', { checked: true });
    const range = dialog.getByRole('radiogroup', { name: 'Range' }).getByRole('radio', { checked: true });
    expect(await rhythm.innerText()).toBe('Dynamic');
    expect([await looksOn(rhythm), await looksOn(range)]).toEqual([true, true]);
    await page.screenshot({ path: join(SHOTS, 'cook-settings-1280.png') });
    await page.close();
  });
});

describe("the X-ray's profile names", () => {
  const CARD = '/Volumes/A7S';
  const W = 'Warehouse';
  const clip = (n: number) => `${CARD}/PRIVATE/M4ROOT/CLIP/C000${n}.MP4`;
  it.each([
    [1280, 800],
    [1920, 1080],
  ])('are drawn whole in a %i×%i window', async (width, height) => {
    const s = hf().api.state;
    s.projects = [{ name: W, cameras: 1, tracks: 0, size: 1, pipeline_status: {}, missing: false, qn_path: `/Volumes/Show/${W}/${W}.qn`, cover: false, last_opened: 1 }];
    s.documents = { [W]: { name: W, project_path: `/Volumes/Show/${W}`, read_only: false, cameras: [{ device_id: 'cam_A', name: 'Cam A' }], audio_sources: [], sources: [], notices: [] } };
    s.openJobs = { [W]: { state: 'done', result: { name: W } } };
    s.xray.manifests[CARD] = { type: 'sony_card', camera_model: 'ILCE-7SM3', clips: [1, 2].map((n) => ({ path: clip(n), kind: 'video', duration: 2, resolution: '3840x2160', rotation: 0 })) };
    s.xray.meta[clip(1)] = { format: 'XAVC S 4K', log_profile: 'S-Log3/S-Gamut3.Cine' };
    s.xray.meta[clip(2)] = { format: 'XAVC S HD', log_profile: 'HLG' };
    const h = hf();
    const page = await h.newPage({ viewport: { width, height }, bridge: { replies: {} } });
    await page.goto(h.pageUrl);
    await page.getByRole('button', { name: new RegExp(W) }).click();
    await page.locator('.top-bar').waitFor();
    await page.evaluate((path) => window.dispatchEvent(new CustomEvent('quarn:open-xray', { detail: { source: { kind: 'volume', path } } })), CARD);
    const dialog = page.getByRole('dialog', { name: /X-Ray/ });
    await dialog.locator('.xray-profile').nth(1).waitFor();
    await dialog.locator('.xray-thumb').first().click();
    await dialog.locator('.xray-clip-tools .xray-profile').waitFor();
    await page.evaluate(() => document.fonts.ready);
    // each chip holds its whole text inside its clip's tile (or the preview's tools)
    const cut = await dialog.locator('.xray-profile').evaluateAll((els) =>
      els
        .filter((e) => {
          const r = e.getBoundingClientRect();
          const box = e.parentElement!.getBoundingClientRect();
          return e.scrollWidth > e.clientWidth + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5;
        })
        .map((e) => e.textContent),
    );
    expect(cut).toEqual([]);
    expect(await dialog.locator('.xray-profile').allTextContents()).toEqual(['S-Log3/S-Gamut3.Cine', 'HLG', 'S-Log3/S-Gamut3.Cine']);
    await dialog.locator('.xray-clips').screenshot({ path: join(SHOTS, `xray-profiles-${width}.png`) });
    await page.close();
  });
});
