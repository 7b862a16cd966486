// The kit's dialog and keyboard rules on its own test page (built here to dist-harness/).
import { join } from 'node:path';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { focusedName as focused } from './controls';
import { ENGINE, playwright, SHOTS, staticPages, until, type Page, type StaticPages, focusOn } from './harness';

const ROOT = join(__dirname, '..', '..');
let pages: StaticPages<Page>;

beforeAll(async () => {
  await build({ configFile: join(ROOT, 'vite.harness.config.ts') });
  pages = await staticPages(join(ROOT, 'dist-harness'), { engines: 'both' });
});
afterAll(async () => {
  await pages?.close();
});

/**
 * The kit's page; with `silentRemoval`, a focused control that leaves the document fires no
 * focusout, as in WebKit (the desktop window's engine), and `window.__silenced` counts the events
 * kept from the page.
 */
async function open(opts: { silentRemoval?: boolean; focusedWindow?: boolean } = {}): Promise<Page> {
  // `focusedWindow`: a window as large as the app's, which on the WebKit run's X server (no window
  // manager: the focus follows the pointer, left at the screen's middle) has the focus, as the
  // user's window does; only there does the page match :focus
  const page = await pages.newPage({ viewport: opts.focusedWindow ? { width: 1440, height: 900 } : { width: 1000, height: 700 } });
  if (opts.silentRemoval) {
    await page.addInitScript(() => {
      let removing = 0;
      const w = window as unknown as { __silenced: number };
      w.__silenced = 0;
      const wrap = (proto: object, name: string) => {
        const f = (proto as Record<string, (...a: unknown[]) => unknown>)[name];
        (proto as Record<string, unknown>)[name] = function (this: unknown, ...a: unknown[]) {
          removing++;
          try {
            return f.apply(this, a);
          } finally {
            removing--;
          }
        };
      };
      wrap(Node.prototype, 'removeChild');
      wrap(Node.prototype, 'replaceChild');
      wrap(Element.prototype, 'remove');
      wrap(Element.prototype, 'replaceWith');
      wrap(Element.prototype, 'replaceChildren');
      window.addEventListener(
        'focusout',
        (e) => {
          if (removing === 0) return;
          w.__silenced++;
          e.stopImmediatePropagation();
        },
        true,
      );
    });
  }
  await page.goto(pages.url);
  await page.getByRole('button', { name: 'Open first' }).waitFor();
  if (opts.focusedWindow) await until(() => page.evaluate(() => document.hasFocus()));
  return page;
}

const modals = async (page: Page) => Number(await page.getByTestId('modals').textContent());

describe('dialogs', () => {
  it('closes nested dialogs one per Escape and gives focus back', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Open first' }).click();
    await expect.poll(() => focused(page)).toBe('Open second');
    await page.getByRole('button', { name: 'Open second' }).click();
    await expect.poll(() => focused(page)).toBe('One');
    expect(await modals(page)).toBe(2);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog', { name: 'Second' }).count()).toBe(0);
    expect(await page.getByRole('dialog', { name: 'First' }).count()).toBe(1);
    expect(await focused(page)).toBe('Open second');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect(await focused(page)).toBe('Open first');
    expect(await modals(page)).toBe(0);
    await page.close();
  });

  it('wraps Tab and Shift+Tab in the top-most modal, skipping disabled elements and closed details', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Open first' }).click();
    await page.getByRole('button', { name: 'Open second' }).click();
    const order: (string | null)[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    expect(order).toEqual(['Two', 'More', 'One', 'Two']);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await expect.poll(() => focused(page)).toBe('More');
    // an open details element adds its content to the cycle
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await expect.poll(() => focused(page)).toBe('Inside details');
    // from the body, Tab enters the modal
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.keyboard.press('Tab');
    await expect.poll(() => focused(page)).toBe('One');
    await page.screenshot({ path: join(SHOTS, 'kit-nested.png') });
    await page.close();
  });

  it("keeps Tab in the modal where the browser's own order would lead out of it (a tabindex above 0)", async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Open ordered' }).click();
    const dialog = page.getByRole('dialog', { name: 'Ordered' });
    const second = dialog.getByRole('button', { name: 'Second in order' });
    await second.evaluate((el) => ((el as HTMLElement).tabIndex = 2));
    for (const [key, to] of [['Tab', 'Third in order'], ['Shift+Tab', 'First in order']]) {
      await focusOn(second);
      await page.keyboard.press(key);
      await expect.poll(() => focused(page)).toBe(to);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('keeps the layers in the order they open: two opened by one press close last first, and one opened inside another is drawn over it', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Open two' }).click();
    await page.getByRole('dialog', { name: 'Later' }).waitFor();
    expect(await focused(page)).toBe('Later button');
    expect(await modals(page)).toBe(2);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Later' }).waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Earlier button');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect(await focused(page)).toBe('Open two');

    // the inner one's effects run first: it is on top all the same, and drawn there
    await page.getByRole('button', { name: 'Open nested' }).click();
    const inner = page.getByRole('dialog', { name: 'Inner' });
    await inner.waitFor();
    expect(await focused(page)).toBe('Inner button');
    const box = (await inner.boundingBox())!;
    expect(await inner.evaluate((el, [x, y]) => el.contains(document.elementFromPoint(x, y)), [box.x + box.width / 2, box.y + box.height / 2])).toBe(true);
    await page.keyboard.press('Escape');
    await inner.waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Outer button');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect(await focused(page)).toBe('Open nested');
    await page.close();
  });

  it('a press on the backdrop closes the top dialog and gives the focus back; one begun in the panel, or the second of a double click on the opener, does not', async () => {
    const page = await open();
    const first = page.getByRole('dialog', { name: 'First' });
    await page.getByRole('button', { name: 'Open first' }).click();
    await first.waitFor();
    await page.mouse.click(5, 5);
    await first.waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Open first');

    await page.getByRole('button', { name: 'Open first' }).dblclick();
    await first.waitFor();
    expect(await focused(page)).toBe('Open second');
    // a drag from the title out to the backdrop
    const title = (await first.getByRole('heading').boundingBox())!;
    await page.mouse.move(title.x + 4, title.y + 4);
    await page.mouse.down();
    await page.mouse.move(5, 5);
    await page.mouse.up();
    await expect.poll(() => first.count()).toBe(1);

    // over a dialog opened from it, the press closes the upper one only
    await page.getByRole('button', { name: 'Open second' }).click();
    await page.getByRole('dialog', { name: 'Second' }).waitFor();
    await page.mouse.click(5, 5);
    await page.getByRole('dialog', { name: 'Second' }).waitFor({ state: 'detached' });
    expect(await first.count()).toBe(1);
    expect(await focused(page)).toBe('Open second');
    await page.keyboard.press('Escape');
    await first.waitFor({ state: 'detached' });
    await page.close();
  });

  it("keeps a dialog's key listener while the page around it draws again, so no key falls between", async () => {
    const page = await open();
    // counts the key listeners added to the window; one removed and added again when the page
    // draws again can miss a key pressed at that moment
    await page.evaluate(() => {
      const w = window as unknown as { __keyListenersAdded: number };
      w.__keyListenersAdded = 0;
      const add = window.addEventListener.bind(window);
      window.addEventListener = ((type: string, ...rest: [EventListenerOrEventListenerObject, (boolean | AddEventListenerOptions)?]) => {
        if (type === 'keydown') w.__keyListenersAdded++;
        add(type, ...rest);
      }) as typeof window.addEventListener;
    });
    const added = () => page.evaluate(() => (window as unknown as { __keyListenersAdded: number }).__keyListenersAdded);
    await page.getByRole('button', { name: 'Open two' }).click();
    await until(async () => (await modals(page)) === 2);
    const opened = await added();
    // the page draws again (Space on the dialog's panel counts a toggle) with both dialogs open;
    // the Escape that closes the upper one runs whatever that drawing left to do first
    await page.getByRole('dialog', { name: 'Later' }).getByRole('heading').click();
    await page.keyboard.press('Space');
    await until(async () => (await page.getByTestId('toggles').textContent()) === '1');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Later' }).waitFor({ state: 'detached' });
    expect(await added()).toBe(opened);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Earlier' }).waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('menus and the focus', () => {
  it("a choice closes the menu and gives the focus back; a dialog it opens closes on one Escape, back to the menu's button", async () => {
    const page = await open();
    const menu = page.getByRole('menu', { name: 'Menu' });
    await page.getByRole('button', { name: 'Menu' }).click();
    await expect.poll(() => focused(page)).toBe('Count');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByTestId('chosen').textContent()).toBe('1');
    await expect.poll(() => menu.count()).toBe(0);
    expect(await focused(page)).toBe('Menu');

    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Open a dialog' }).click();
    await page.getByRole('dialog', { name: 'From the menu' }).waitFor();
    expect(await menu.count()).toBe(0);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect(await focused(page)).toBe('Menu');
    await page.close();
  });

  it('Escape and clicks act on the top layer only: a dialog over an open menu takes them first', async () => {
    const page = await open();
    const menu = page.getByRole('menu', { name: 'Menu' });
    await page.getByRole('button', { name: 'Menu' }).click();
    await menu.waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('kit:dialog')));
    const dialog = page.getByRole('dialog', { name: 'From the menu' });
    await dialog.waitFor();
    await dialog.getByRole('heading').click();
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await menu.count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => menu.count()).toBe(0);
    expect(await focused(page)).toBe('Menu');
    await page.close();
  });

  it('a menu its page stops drawing closes: the next Escape goes to the page, and the menu comes back only when opened', async () => {
    const page = await open();
    const button = page.getByRole('button', { name: 'Menu' });
    const menu = page.getByRole('menu', { name: 'Menu' });
    const offer = (on: boolean) => page.evaluate((detail) => window.dispatchEvent(new CustomEvent('kit:offered', { detail })), on);
    await button.click();
    await menu.waitFor();
    await offer(false);
    await expect.poll(() => button.getAttribute('aria-expanded')).toBe('false');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('escapes').textContent()).toBe('1');
    await offer(true);
    await button.waitFor();
    expect(await menu.count()).toBe(0);
    await button.click();
    await menu.waitFor();
    await page.close();
  });

  it('Tab out of a menu or a popover closes it, the focus where Tab puts it and kept there by a later Escape', async () => {
    const page = await open();
    const menu = page.getByRole('menu', { name: 'Menu' });
    await page.getByRole('button', { name: 'Menu' }).click();
    await expect.poll(() => focused(page)).toBe('Count');
    // the menu's items are one stop: Tab leaves it from its button
    await page.keyboard.press('Tab');
    await expect.poll(() => menu.count()).toBe(0);
    expect(await focused(page)).toBe('Popover');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('escapes').textContent()).toBe('1');
    expect(await focused(page)).toBe('Popover');

    const popover = page.getByRole('dialog', { name: 'Popover' });
    await page.keyboard.press('Enter');
    await popover.waitFor();
    for (const name of ['First inside', 'Last inside']) {
      await page.keyboard.press('Tab');
      await expect.poll(() => focused(page)).toBe(name);
    }
    expect(await popover.count()).toBe(1);
    await page.keyboard.press('Tab');
    await expect.poll(() => popover.count()).toBe(0);
    expect(await focused(page)).toBe('After the popover');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('escapes').textContent()).toBe('2');
    expect(await focused(page)).toBe('After the popover');
    await page.close();
  });

  it('a control busy with its own action keeps the focus and takes no press or key until the action ends', async () => {
    const page = await open();
    const runs = () => page.getByTestId('runs').textContent();
    const done = () => page.evaluate(() => window.dispatchEvent(new Event('kit:done')));
    const save = page.getByRole('button', { name: 'Save' });
    await focusOn(save);
    await page.keyboard.press('Enter');
    await expect.poll(() => save.getAttribute('aria-busy')).toBe('true');
    expect(await focused(page)).toBe('Save');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    await save.click({ force: true });
    // nothing comes of those: once a Tab after them has moved the focus on (a busy control lets
    // Tab through), the page has handled them all, and the count is read
    await page.keyboard.press('Tab');
    await expect.poll(() => focused(page)).toBe('Wipe');
    expect([await runs(), await page.getByTestId('toggles').textContent()]).toEqual(['1', '0']);
    await page.keyboard.press('Shift+Tab');
    await expect.poll(() => focused(page)).toBe('Save');
    await done();
    await expect.poll(() => save.getAttribute('aria-busy')).toBe(null);
    expect(await focused(page)).toBe('Save');

    await page.getByRole('button', { name: 'Wipe' }).click();
    await page.getByRole('button', { name: 'Wipe?' }).click();
    await expect.poll(runs).toBe('2');
    expect(await focused(page)).toBe('Wipe');
    await done();

    const pick = page.getByRole('combobox', { name: 'Pick' });
    await focusOn(pick);
    await page.keyboard.press('ArrowDown');
    await expect.poll(runs).toBe('3');
    expect(await focused(page)).toBe('Pick');
    await page.keyboard.press('ArrowDown');
    // the select moves (once it has, the key has been handled), and starts no second run
    await expect.poll(() => pick.inputValue()).toBe('b');
    expect(await runs()).toBe('3');
    await done();
    await expect.poll(() => pick.getAttribute('aria-busy')).toBe(null);
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => pick.inputValue()).toBe('c');
    expect(await focused(page)).toBe('Pick');
    await page.close();
  });

  it.each([
    ['with a focusout for a removed control, as Chromium fires', false],
    ['with none, as WebKit', true],
  ])('a control that leaves the page hands the focus to the nearest control, unless the focus had left it (%s)', async (_, silentRemoval) => {
    const page = await open({ silentRemoval });
    // the dialog's opener is gone when the dialog closes
    await page.getByRole('button', { name: 'Open and vanish' }).click();
    await page.getByRole('dialog', { name: 'Opener gone' }).getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => focused(page)).toBe('Neighbour');
    // a control replaced by a panel, and the panel replaced by it again
    await page.getByRole('button', { name: 'Show the panel' }).click();
    await expect.poll(() => focused(page)).toBe('Hide the panel');
    await page.keyboard.press('Enter');
    await expect.poll(() => focused(page)).toBe('Show the panel');
    // the same inside a dialog: the nearest control, not the dialog's first
    await page.getByRole('button', { name: 'Open first' }).click();
    await page.getByRole('button', { name: 'Show the options' }).click();
    await expect.poll(() => focused(page)).toBe('Hide the options');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    // the focus left for the page's background: the control's leaving moves nothing
    await focusOn(page.getByRole('button', { name: 'Show the panel' }));
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.getByRole('button', { name: 'Show the panel' }).evaluate((b: HTMLElement) => b.click());
    await page.getByRole('button', { name: 'Hide the panel' }).waitFor();
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    // the page was kept from the removals' focusout events, not from none (WebKit itself fires none)
    if (silentRemoval && ENGINE === 'chromium') expect(await page.evaluate(() => (window as unknown as { __silenced: number }).__silenced)).toBeGreaterThan(0);
    await page.close();
  });
});

/** The focused element's name, and whether it shows the ring: a solid outline of at least 2 px in the accent. */
const ringed = (page: Page) =>
  page.evaluate(() => {
    const a = document.activeElement!;
    const s = getComputedStyle(a);
    const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
    const rgb = (hex: string) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
    return s.outlineStyle === 'solid' && parseFloat(s.outlineWidth) >= 2 && s.outlineColor === rgb(accent);
  });

/** The contrast ratio of two computed colours ("rgb(r, g, b)"). */
function contrast(a: string, b: string): number {
  const lum = (c: string) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g)!.slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('every control the keyboard reaches', () => {
  it("Tab in a dialog goes through each control in order, the drawn pin too and the radio group as one stop, each showing the ring", async () => {
    const page = await open({ focusedWindow: true });
    await focusOn(page.getByRole('button', { name: 'Open controls' }));
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Controls' });
    await dialog.waitFor();
    // the first control took the focus from a script, after a key
    const seen = [[await focused(page), await ringed(page)]];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      seen.push([await focused(page), await ringed(page)]);
    }
    const cycle = ['Card catcher', 'medium', 'Level', 'Kind', 'Title', 'Location', 'Pin', 'Done', 'Card catcher'];
    expect(seen).toEqual(cycle.map((name) => [name, true]));
    // backwards, the same stops
    const back = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Shift+Tab');
      back.push(await focused(page));
    }
    expect(back).toEqual([...cycle].reverse().slice(1));
    // a script moving the focus after a key (a screen giving it back) shows the ring too
    for (const name of ['Level', 'Location', 'Pin']) {
      await dialog.locator(`[aria-label="${name}"]`).evaluate((el) => (el as HTMLElement).focus());
      expect([name, await ringed(page)]).toEqual([name, true]);
    }
    await page.screenshot({ path: join(SHOTS, 'kit-controls-pin.png') });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('a menu rings its focused item apart from its checked one, which is ticked', async () => {
    const page = await open({ focusedWindow: true });
    await focusOn(page.getByRole('button', { name: 'Mode' }));
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'Mode' });
    await menu.waitFor();
    await expect.poll(() => focused(page)).toBe('Careful');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focused(page)).toBe('Thorough');
    const looks = await menu.evaluate((m) =>
      [...m.querySelectorAll('[role="menuitemradio"]')].map((el) => {
        const s = getComputedStyle(el);
        return { name: el.textContent, ring: s.outlineStyle === 'solid' ? s.outlineColor : null, tick: getComputedStyle(el, '::before').content !== 'none', back: s.backgroundColor };
      }),
    );
    const menuBack = await menu.evaluate((m) => getComputedStyle(m).backgroundColor);
    expect(looks.map(({ name, ring, tick }) => [name, ring !== null, tick])).toEqual([
      ['Fast', false, false],
      ['Careful', false, true],
      ['Thorough', true, false],
    ]);
    // the ring stands out from the menu and from the items around it
    const ring = looks[2].ring!;
    for (const around of [menuBack, looks[1].back]) expect(contrast(ring, around === 'rgba(0, 0, 0, 0)' ? menuBack : around)).toBeGreaterThanOrEqual(3);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('keyboard and widgets', () => {
  it('toggles once for a held Space', async () => {
    const page = await open();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.down(' ');
    for (let i = 0; i < 5; i++) await page.keyboard.down(' ');
    await page.keyboard.up(' ');
    await expect.poll(() => page.getByTestId('toggles').textContent()).toBe('1');
    await page.keyboard.press(' ');
    await expect.poll(() => page.getByTestId('toggles').textContent()).toBe('2');
    await page.close();
  });

  it('moves the segmented control over disabled options', async () => {
    const page = await open();
    const a = page.getByRole('radio', { name: 'A' });
    expect(await a.getAttribute('tabindex')).toBe('0');
    await focusOn(a);
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => page.getByRole('radio', { name: 'C' }).getAttribute('aria-checked')).toBe('true');
    expect(await focused(page)).toBe('C');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focused(page)).toBe('A');
    await page.close();
  });

  // on the page's clock, which only Chromium's driver can hold
  it.runIf(ENGINE === 'chromium')('the confirm button needs two clicks in 4 s', async () => {
    const page = await open();
    await playwright(page).clock.install();
    const del = page.getByRole('button', { name: 'Delete' });
    await del.click();
    await page.getByRole('button', { name: 'Confirm?' }).waitFor();
    await playwright(page).clock.runFor(4_001);
    await page.getByRole('button', { name: 'Delete' }).waitFor();
    await del.click();
    await page.getByRole('button', { name: 'Confirm?' }).click();
    await page.getByRole('button', { name: 'Delete' }).waitFor();
    expect(await page.getByTestId('confirmed').textContent()).toBe('1');
    // Escape disarms
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Delete' }).waitFor();
    await page.close();
  });

  it('portals copy the origin look and hide with it; the context menu only over selectable text', async () => {
    const page = await open();
    const portalled = page.getByTestId('portalled');
    expect(await portalled.evaluate((el) => getComputedStyle(el).color)).toBe('rgb(1, 2, 3)');
    await page.getByRole('button', { name: 'Hide section' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="portalled"]')?.closest('[hidden]') !== null);
    const prevented = (sel: string) =>
      page.evaluate((s) => {
        const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.querySelector(s)!.dispatchEvent(ev);
        return ev.defaultPrevented;
      }, sel);
    expect(await prevented('[data-selectable="true"]')).toBe(false);
    expect(await prevented('main')).toBe(true);
    await page.close();
  });

  it('shows the error boundary page for a render crash and logs it', async () => {
    const page = await open();
    await page.evaluate(() => {
      const w = window as unknown as { __logged: string[] };
      w.__logged = [];
      const error = console.error.bind(console);
      console.error = (...a: unknown[]) => {
        w.__logged.push(a.map(String).join(' '));
        error(...a);
      };
    });
    await page.getByRole('button', { name: 'Crash' }).click();
    await page.getByText('Something broke in the interface').waitFor();
    await page.getByText('Copies and processes in progress have NOT been touched and continue in the background. Reload the interface to resume.').waitFor();
    await page.getByText('Error: kit crash on purpose').waitFor();
    const logged = await page.evaluate(() => (window as unknown as { __logged: string[] }).__logged);
    expect(logged.some((l) => l.startsWith('[quarn] render crash:'))).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'error-boundary.png') });
    await page.getByRole('button', { name: 'Reload interface' }).click();
    await page.getByRole('button', { name: 'Open first' }).waitFor();
    await page.close();
  });
});

describe('rules on real elements', () => {
  it('tells key, arrow and Space owners', async () => {
    const page = await open();
    const rows = await page.evaluate(() => {
      const kit = (window as any).__kit;
      const cases: [string, string][] = [
        ['text input', '<input type="text">'],
        ['checkbox', '<input type="checkbox">'],
        ['range', '<input type="range">'],
        ['textarea', '<textarea></textarea>'],
        ['editable', '<div contenteditable="true"></div>'],
        ['tab', '<div role="tab"></div>'],
        ['in a listbox', '<div role="listbox"><span class="t"></span></div>'],
        ['slider', '<div role="slider"></div>'],
        ['in a toolbar', '<div role="toolbar"><button class="t"></button></div>'],
        ['select', '<select></select>'],
        ['focusable separator', '<div role="separator" tabindex="0"></div>'],
        ['plain button', '<button></button>'],
        ['button in a modal', '<div aria-modal="true"><button class="t"></button></div>'],
        ['button in a passthrough modal', '<div aria-modal="true" data-transport-passthrough><button class="t"></button></div>'],
        ['role button', '<div role="button" tabindex="0"></div>'],
        ['summary', '<details><summary class="t"></summary></details>'],
        ['plain text', '<p></p>'],
      ];
      const box = document.createElement('div');
      document.body.appendChild(box);
      const out = cases.map(([name, html]) => {
        box.innerHTML = html;
        const el = box.querySelector('.t') ?? box.firstElementChild;
        return [name, kit.ownsKeys(el), kit.ownsArrows(el), kit.ownsSpace(el)];
      });
      box.remove();
      return out;
    });
    expect(rows).toEqual([
      ['text input', true, true, true],
      ['checkbox', false, false, true],
      ['range', false, true, true],
      ['textarea', true, true, true],
      ['editable', true, true, true],
      ['tab', true, true, true],
      ['in a listbox', true, true, true],
      ['slider', false, true, false],
      ['in a toolbar', false, true, true],
      ['select', false, true, true],
      ['focusable separator', false, true, false],
      ['plain button', false, false, true],
      ['button in a modal', true, true, true],
      ['button in a passthrough modal', false, false, true],
      ['role button', false, false, true],
      ['summary', false, false, true],
      ['plain text', false, false, false],
    ]);
    await page.close();
  });

  it('undo reaches a scope only from inside and outside text fields', async () => {
    const page = await open();
    const undo = await page.evaluate(() => {
      const kit = (window as any).__kit;
      const box = document.createElement('div');
      box.innerHTML = '<div class="scope"><span class="in"></span><input class="field"></div><span class="out"></span>';
      document.body.appendChild(box);
      const scope = { element: () => box.querySelector('.scope') };
      const press = (sel: string, init: KeyboardEventInit) => {
        let got: unknown = 'none';
        const target = box.querySelector(sel)!;
        const h = (e: Event) => (got = kit.undoKey(e, scope));
        window.addEventListener('keydown', h);
        target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
        window.removeEventListener('keydown', h);
        return got;
      };
      const out = [
        press('.in', { key: 'z', metaKey: true }),
        press('.in', { key: 'Z', ctrlKey: true, shiftKey: true }),
        press('.field', { key: 'z', metaKey: true }),
        press('.out', { key: 'z', ctrlKey: true }),
        press('.in', { key: 'z' }),
      ];
      box.remove();
      return out;
    });
    expect(undo).toEqual(['undo', 'redo', null, null, null]);
    await page.close();
  });

  it('cancels dropped files so the page never navigates away', async () => {
    const page = await open();
    const cancelled = await page.evaluate(() => {
      const send = (type: string, withFile: boolean) => {
        const dt = new DataTransfer();
        if (withFile) dt.items.add(new File(['x'], 'clip.mov'));
        else dt.setData('text/plain', 'words');
        const ev = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt });
        document.body.dispatchEvent(ev);
        return ev.defaultPrevented;
      };
      return [send('dragover', true), send('drop', true), send('drop', false)];
    });
    expect(cancelled).toEqual([true, true, false]);
    await page.close();
  });
});
