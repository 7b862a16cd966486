// Every layer over the page is one of the kit's (a dialog, a menu or popover, the tour's card on
// the stack), so that Escape, Tab, presses and the focus's return are decided in one place; and
// no control is disabled while an action runs, which would drop the focus to the page's body.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { pageSources, SRC } from '../../test/pageSources';

/** `path:line: text` of each place in the sources outside the kit where `find` reports an offset. */
function offenders(find: (text: string) => number[]): string[] {
  return pageSources()
    .filter((p) => !p.startsWith('kit/'))
    .flatMap((p) => {
      const text = readFileSync(join(SRC, p), 'utf8');
      return find(text).map((at) => {
        const line = text.slice(0, at).split('\n').length;
        return `${p}:${line}: ${text.split('\n')[line - 1].trim()}`;
      });
    });
}

const offsets = (re: RegExp, text: string, keep: (m: RegExpExecArray) => boolean = () => true) => [...text.matchAll(re)].filter(keep).map((m) => m.index!);

// a modal's mark, a layer's role on an element (not a prop of the kit's Dialog), a scan of the page
// for layers, or an element drawn outside its place
const MODAL = /aria-modal/g;
const ROLE = /\brole=\{?["'](?:dialog|alertdialog|menu)["']/g;
const SCAN = /querySelector(?:All)?\([^)]*\[(?:role=\\?["'](?:dialog|alertdialog|menu)|aria-modal)/g;
const PORTAL = /\bcreatePortal\b/g;

/** The places in `text` that make a layer outside the kit. */
function layersMade(text: string): number[] {
  const onElement = (m: RegExpExecArray) => {
    if (text[m.index - 1] === '[') return false;
    const tags = [...text.slice(0, m.index).matchAll(/<([A-Za-z][\w.]*)/g)];
    const tag = tags[tags.length - 1]?.[1] ?? '';
    return !/^[A-Z]/.test(tag);
  };
  return [...offsets(MODAL, text), ...offsets(ROLE, text, onElement), ...offsets(SCAN, text), ...offsets(PORTAL, text)].sort((a, b) => a - b);
}

// a `disabled` that reads a state saying an action is under way
const BUSY_DISABLED = /\bdisabled=\{([^}]*)\}/g;
const UNDER_WAY = /busy|running|saving|sending|installing|pausing|cancelling|scanning|choosing|rotating|detecting|starting|preparing|\bsetting\b/i;

function disabledWhileBusy(text: string): number[] {
  return offsets(BUSY_DISABLED, text, (m) => UNDER_WAY.test(m[1]));
}

describe('layers', () => {
  it('are all made by the kit, on its stack', () => {
    expect(offenders(layersMade)).toEqual([]);
  });

  it('the rule reads the layers it is about', () => {
    const cases: [string, boolean][] = [
      ['<div role="dialog" aria-label="Jobs">', true],
      ['<div className="menu" role="menu">', true],
      ['<section aria-modal="true">', true],
      ["<div role={'alertdialog'}>", true],
      ['document.querySelectorAll(\'[role="dialog"]\')', true],
      ["el.closest('button, [role=\"menu\"]')", false],
      ["return createPortal(children, host);", true],
      ['<Dialog title="Quit?" role="alertdialog" onClose={keep}>', false],
      ['<div {...popover.panelProps} className="jc-popover">', false],
      ['<button role="menuitem">', false],
      ['<div role="dialogue">', false],
    ];
    for (const [line, want] of cases) expect([line, layersMade(line).length > 0]).toEqual([line, want]);
  });
});

describe('controls busy with an action', () => {
  it('keep the focus: busyControl in place of disabled', () => {
    expect(offenders(disabledWhileBusy)).toEqual([]);
  });

  it('the rule reads the states it is about', () => {
    const cases: [string, boolean][] = [
      ['<button disabled={busy} onClick={save}>', true],
      ['<button disabled={readOnly || running}>', true],
      ['<select disabled={setting !== null}>', true],
      ["<button disabled={preview === 'preparing'}>", true],
      ['<button disabled={rv.cancelling}>', true],
      ['<ConfirmButton disabled={importBusy} />', true],
      ['<button disabled={readOnly} {...busyControl(running)}>', false],
      ['<button disabled={!settings.ready}>', false],
      ['<button disabled={selected === 0}>', false],
    ];
    for (const [line, want] of cases) expect([line, disabledWhileBusy(line).length > 0]).toEqual([line, want]);
  });
});
