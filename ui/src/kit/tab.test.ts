// Tab is read through the kit's isTab wherever a key handler asks for it: the desktop window's
// WebKitGTK names Tab pressed with Shift "Unidentified", so a handler comparing the key's name
// with "Tab" lets Shift+Tab through there (out of a modal, say) or stops it (on a busy control).
import { describe, expect, it } from 'vitest';
import { isTab } from './dom';

describe('the Tab key', () => {
  it('is told by isTab, with Shift as WebKitGTK and Chromium name it', () => {
    const cases: [Partial<KeyboardEvent>, boolean][] = [
      [{ key: 'Tab', code: 'Tab', shiftKey: false }, true],
      [{ key: 'Tab', code: 'Tab', shiftKey: true }, true],
      [{ key: 'Unidentified', code: 'Tab', shiftKey: true }, true],
      [{ key: 'Unidentified', code: '', shiftKey: false }, false],
      [{ key: 't', code: 'KeyT', shiftKey: false }, false],
    ];
    for (const [e, want] of cases) expect([e, isTab(e as KeyboardEvent)]).toEqual([e, want]);
  });
});
