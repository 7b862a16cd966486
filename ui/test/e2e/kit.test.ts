// The kit's dialog and keyboard rules on its own test page (built here to dist-harness/).
import { join } from 'node:path';
import { build } from 'vite';
import { chromium, type Browser, type Page } from 'playwright-core';
import type { Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { listen, pageServer } from '../standin/server.mjs';
import { SHOTS } from './harness';

const ROOT = join(__dirname, '..', '..');
let browser: Browser;
let server: Server;
let url: string;

beforeAll(async () => {
  await build({ configFile: join(ROOT, 'vite.harness.config.ts') });
  server = pageServer(join(ROOT, 'dist-harness'));
  url = `http://127.0.0.1:${await listen(server)}/`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-background-networking', '--disable-dev-shm-usage'] });
});
afterAll(async () => {
  await browser?.close();
  server?.closeAllConnections();
  await new Promise((ok) => server?.close(() => ok(undefined)));
});

async function open(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await page.goto(url);
  await page.getByRole('button', { name: 'Open first' }).waitFor();
  return page;
}

const focused = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? null);
const modals = async (page: Page) => Number(await page.getByTestId('modals').textContent());

describe('dialogs', () => {
  it('closes nested dialogs one per Escape and gives focus back', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Open first' }).click();
    expect(await focused(page)).toBe('Open second');
    await page.getByRole('button', { name: 'Open second' }).click();
    expect(await focused(page)).toBe('One');
    expect(await modals(page)).toBe(2);
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog', { name: 'Second' }).count()).toBe(0);
    expect(await page.getByRole('dialog', { name: 'First' }).count()).toBe(1);
    expect(await focused(page)).toBe('Open second');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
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
    expect(await focused(page)).toBe('More');
    // an open details element adds its content to the cycle
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('Inside details');
    // from the body, Tab enters the modal
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('One');
    await page.screenshot({ path: join(SHOTS, 'kit-nested.png') });
    await page.close();
  });

  it('picks the top-most modal by stacking level, not by document order', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Open stacked' }).click();
    await page.getByRole('dialog', { name: 'Low' }).waitFor();
    // the focus manager moved focus into the higher one
    expect(await focused(page)).toBe('High button');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog', { name: 'High' }).count()).toBe(0);
    expect(await page.getByRole('dialog', { name: 'Low' }).count()).toBe(1);
    expect(await focused(page)).toBe('Low button');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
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
    expect(await page.getByTestId('toggles').textContent()).toBe('1');
    await page.keyboard.press(' ');
    expect(await page.getByTestId('toggles').textContent()).toBe('2');
    await page.close();
  });

  it('moves the segmented control over disabled options; the confirm button needs two clicks in 4 s', async () => {
    const page = await open();
    const a = page.getByRole('radio', { name: 'A' });
    expect(await a.getAttribute('tabindex')).toBe('0');
    await a.focus();
    await page.keyboard.press('ArrowRight');
    expect(await page.getByRole('radio', { name: 'C' }).getAttribute('aria-checked')).toBe('true');
    expect(await focused(page)).toBe('C');
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('A');

    await page.clock.install();
    const del = page.getByRole('button', { name: 'Delete' });
    await del.click();
    await page.getByRole('button', { name: 'Confirm?' }).waitFor();
    await page.clock.runFor(4_001);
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
    const logged: string[] = [];
    page.on('console', (m) => m.type() === 'error' && logged.push(m.text()));
    await page.getByRole('button', { name: 'Crash' }).click();
    await page.getByText('Something broke in the interface').waitFor();
    await page.getByText('Copies and processes in progress have NOT been touched and continue in the background. Reload the interface to resume.').waitFor();
    await page.getByText('Error: kit crash on purpose').waitFor();
    expect(logged.some((l) => l.startsWith('[quarn] render crash:'))).toBe(true);
    await page.screenshot({ path: join(SHOTS, 'error-boundary.png') });
    await page.getByRole('button', { name: 'Reload interface' }).click();
    await page.getByRole('button', { name: 'Open first' }).waitFor();
    await page.close();
  });
});
