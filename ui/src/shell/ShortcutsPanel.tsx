// The keyboard shortcuts panel.
import { useRef, useState } from 'react';
import { Dialog, SegmentedControl } from '../kit/Dialog';
import { DrawnText } from '../kit/DrawnText';
import { ScrollRegion } from '../kit/ScrollRegion';
import { KEY_GLYPHS, SHORTCUT_PAGES, shortcutGroups, shortcutPageFor, type ShortcutPage, type ShortcutRow } from './shortcuts';

function Chord({ keys }: { keys: string[] }) {
  return (
    <span className="chord">
      {keys.map((key, i) => (
        <kbd key={i} className={KEY_GLYPHS.includes(key) ? 'glyph' : 'word'}>
          <DrawnText text={key} />
        </kbd>
      ))}
    </span>
  );
}

function Keys({ row }: { row: ShortcutRow }) {
  const parts = row.keys.map((c, i) => <Chord key={i} keys={c} />);
  return (
    <span className="keys">
      {row.range && parts.length === 2 ? (
        <>
          {parts[0]} <span className="to">to</span> {parts[1]}
        </>
      ) : (
        parts
      )}
      {row.gestures.map((g) => (
        <span key={g} className="gesture">
          {g}
        </span>
      ))}
    </span>
  );
}

export function ShortcutsPanel(props: { tab: string | null; projectOpen: boolean; crowd: boolean; onClose: () => void }) {
  const { tab, projectOpen, crowd, onClose } = props;
  const [page, setPage] = useState<ShortcutPage>(() => shortcutPageFor(tab));
  const list = useRef<HTMLDivElement>(null);
  const groups = shortcutGroups(page, { crowd });
  return (
    <Dialog
      title="Keyboard shortcuts"
      onClose={onClose}
      className="shortcuts-panel"
      onKeyDown={(e) => {
        // screens below never act on keys pressed in the panel
        if (e.key !== '?' && e.key !== 'Escape') e.stopPropagation();
      }}
    >
      {projectOpen && tab && <p className="shortcuts-where">You are in {tab}</p>}
      <SegmentedControl
        label="Shortcut phase"
        kind="tabs"
        options={SHORTCUT_PAGES.map((p) => ({ value: p, label: p }))}
        value={page}
        onChange={(p) => {
          setPage(p);
          list.current?.scrollTo?.({ top: 0 });
        }}
      />
      <ScrollRegion label="Shortcut list" className="shortcuts-list" ref={list}>
        {groups.map((g) => (
          <section key={g.label} className="shortcut-group">
            <h3>
              {g.label}
              {g.note && <span className="group-note"> {g.note}</span>}
            </h3>
            <table>
              <tbody>
                {g.rows.map((r) => (
                  <tr key={r.label + r.keys.join()}>
                    <th scope="row">
                      {r.label}
                      {r.note && <span className="row-note">{r.note}</span>}
                    </th>
                    <td>
                      <Keys row={r} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
        ))}
      </ScrollRegion>
      <div className="modal-actions shortcuts-footer">
        <span>
          Press <kbd className="word">?</kbd> anytime to open this list.
        </span>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

/** Whether "?" opens or closes the panel (the caller checks that no tutorial runs). */
export function questionMarkApplies(e: KeyboardEvent): boolean {
  if (e.key !== '?' || e.metaKey || e.ctrlKey || e.altKey || e.repeat || e.isComposing || e.defaultPrevented) return false;
  const t = e.target instanceof Element ? e.target : document.activeElement;
  if (t instanceof HTMLInputElement) return ['range', 'checkbox', 'radio', 'button'].includes(t.type);
  if (t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement) return false;
  if (t instanceof HTMLElement && t.isContentEditable) return false;
  return true;
}
