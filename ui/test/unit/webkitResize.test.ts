// The WebKit pages' window sizing, against a window whose page learns a new size one reading
// late, as a loaded machine's does.
import { describe, expect, it } from 'vitest';
import { WebKitPage } from '../e2e/driver/webkit';

/** A window whose frame takes 40 px of its height, and whose page reads the size before for one reading after each sizing. */
class LateWindow {
  readonly asked: { width: number; height: number }[] = [];
  private shown: [number, number] = [800, 560];
  private next: [number, number] | null = null;

  async cmd(method: string, path: string, body: { width: number; height: number }): Promise<unknown> {
    if (method === 'POST' && path === '/window/rect') {
      this.asked.push(body);
      this.next = [body.width, body.height - 40];
      return null;
    }
    if (method === 'POST' && path === '/execute/sync') {
      const read = this.shown;
      if (this.next) [this.shown, this.next] = [this.next, null];
      return read;
    }
    throw new Error(`unexpected ${method} ${path}`);
  }
}

describe('a WebKit page sized on a loaded machine', () => {
  it('gets its viewport, sized again only from readings that hold', async () => {
    const window = new LateWindow();
    const page = new WebKitPage(window as unknown as ConstructorParameters<typeof WebKitPage>[0], { width: 1280, height: 720 });
    await page.resize({ width: 1280, height: 800 });
    expect(window.asked.at(-1)).toEqual({ width: 1280, height: 840 });
    // never sized from the size before: no request wider than asked, nor taller than needed
    expect(window.asked.every((r) => r.width === 1280 && r.height <= 840)).toBe(true);
  });
});
