// The kit's test page: dialogs, menus, stacking, focus, Space and the error boundary, each behind
// a button so that the end-to-end test can drive them one at a time.
import { StrictMode, useEffect, useRef, useState, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/styles.css';
import { ConfirmButton, Dialog, FocusManagerMount, Portal, SegmentedControl } from '../../src/kit/Dialog';
import { holdModal, listenSpaceToggle, openModalCount, subscribeModalCount, undoKey } from '../../src/kit/focus';
import { useEscape } from '../../src/kit/listen';
import { isInside, isVisible, modalOpen, ownsArrows, ownsKeys, stackingLevel, topMostModal } from '../../src/kit/dom';
import { useMenuButton } from '../../src/kit/menu';
import { ErrorBoundary } from '../../src/shell/ErrorBoundary';
import { installPageDefaults } from '../../src/shell/boot';

/** A bare modal at a given z-index, closed by Escape when it is the top-most. */
function RawModal({ label, z, onClose, children }: { label: string; z: number; onClose: () => void; children?: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => holdModal(), []);
  useEscape(() => ref.current, onClose);
  return (
    <Portal>
      <div style={{ position: 'fixed', inset: 0, zIndex: z, display: 'flex', alignItems: 'flex-end', justifyContent: 'center' }}>
        <div ref={ref} role="dialog" aria-modal="true" aria-label={label} className="modal">
          <h2>{label}</h2>
          {children}
          <button type="button">{label} button</button>
        </div>
      </div>
    </Portal>
  );
}

/**
 * A menu whose items count a choice or open a dialog; a dialog opens over it by a page event too,
 * and another stops drawing it (`kit:offered` false), as a screen whose menu has nothing left to
 * offer. The Escape presses the page's own keys get are counted.
 */
function KitMenu() {
  const menu = useMenuButton();
  const [chosen, setChosen] = useState(0);
  const [dialog, setDialog] = useState(false);
  const [offered, setOffered] = useState(true);
  const [escapes, setEscapes] = useState(0);
  useEffect(() => {
    const open = () => setDialog(true);
    const offer = (e: Event) => setOffered((e as CustomEvent<boolean>).detail);
    const escape = (e: KeyboardEvent) => e.key === 'Escape' && !e.defaultPrevented && setEscapes((n) => n + 1);
    window.addEventListener('kit:dialog', open);
    window.addEventListener('kit:offered', offer);
    window.addEventListener('keydown', escape);
    return () => {
      window.removeEventListener('kit:dialog', open);
      window.removeEventListener('kit:offered', offer);
      window.removeEventListener('keydown', escape);
    };
  }, []);
  return (
    <div className="menu-anchor">
      <button type="button" {...menu.buttonProps}>
        Menu
      </button>
      <output data-testid="chosen">{chosen}</output>
      <output data-testid="escapes">{escapes}</output>
      {menu.open && offered && (
        <div className="popup-menu" aria-label="Menu" {...menu.menuProps}>
          <button type="button" role="menuitem" onClick={() => setChosen((n) => n + 1)}>
            Count
          </button>
          <button type="button" role="menuitem" aria-haspopup="dialog" onClick={() => setDialog(true)}>
            Open a dialog
          </button>
        </div>
      )}
      {dialog && (
        <Dialog title="From the menu" onClose={() => setDialog(false)}>
          <button type="button" onClick={() => setDialog(false)}>
            Done
          </button>
        </Dialog>
      )}
    </div>
  );
}

/** A button that leaves the page for good when it opens its dialog, beside a control that stays. */
function VanishingOpener() {
  const [open, setOpen] = useState(false);
  const [used, setUsed] = useState(false);
  return (
    <section aria-label="Vanishing">
      {!used && (
        <button
          type="button"
          onClick={() => {
            setUsed(true);
            setOpen(true);
          }}
        >
          Open and vanish
        </button>
      )}
      <button type="button">Neighbour</button>
      {open && (
        <Dialog title="Opener gone" onClose={() => setOpen(false)}>
          <button type="button" onClick={() => setOpen(false)}>
            Cancel
          </button>
        </Dialog>
      )}
    </section>
  );
}

/** A control that replaces itself with a panel when pressed, as an inspector does. */
function ReplacedControl({ what }: { what: string }) {
  const [panel, setPanel] = useState(false);
  return (
    <section aria-label={`Replaced ${what}`}>
      {panel ? (
        <div>
          <p>The panel</p>
          <button type="button" onClick={() => setPanel(false)}>
            Hide {what}
          </button>
        </div>
      ) : (
        <button type="button" onClick={() => setPanel(true)}>
          Show {what}
        </button>
      )}
    </section>
  );
}

function Crash(): ReactNode {
  throw new Error('kit crash on purpose');
}

function Page() {
  const [first, setFirst] = useState(false);
  const [second, setSecond] = useState(false);
  const [raw, setRaw] = useState(false);
  const [toggles, setToggles] = useState(0);
  const [crash, setCrash] = useState(false);
  const [seg, setSeg] = useState<'a' | 'b' | 'c'>('a');
  const [confirmed, setConfirmed] = useState(0);
  const [hiddenSection, setHiddenSection] = useState(false);
  const [count, setCount] = useState(0);
  useEffect(() => subscribeModalCount(() => setCount(openModalCount())), []);
  useEffect(() => listenSpaceToggle(window, () => true, () => setToggles((n) => n + 1)), []);
  return (
    <main style={{ padding: 24 }}>
      <p>
        toggles: <output data-testid="toggles">{toggles}</output> modals: <output data-testid="modals">{count}</output> confirmed:{' '}
        <output data-testid="confirmed">{confirmed}</output>
      </p>
      <button type="button" onClick={() => setFirst(true)}>
        Open first
      </button>
      <button type="button" onClick={() => setRaw(true)}>
        Open stacked
      </button>
      <button type="button" onClick={() => setCrash(true)}>
        Crash
      </button>
      <SegmentedControl
        label="Letters"
        options={[
          { value: 'a', label: 'A' },
          { value: 'b', label: 'B', disabled: true },
          { value: 'c', label: 'C' },
        ]}
        value={seg}
        onChange={setSeg}
      />
      <ConfirmButton label="Delete" confirmLabel="Confirm?" busyLabel="Deleting…" onConfirm={() => setConfirmed((n) => n + 1)} />
      <section data-section-hidden={hiddenSection ? 'true' : undefined} style={{ color: 'rgb(1, 2, 3)' }}>
        <button type="button" onClick={() => setHiddenSection((h) => !h)}>
          Hide section
        </button>
        <Portal inherit>
          <p data-testid="portalled">portalled</p>
        </Portal>
      </section>
      <p data-selectable="true">selectable text</p>
      <KitMenu />
      <VanishingOpener />
      <ReplacedControl what="the panel" />
      {first && (
        <Dialog title="First" onClose={() => setFirst(false)}>
          <button type="button" onClick={() => setSecond(true)}>
            Open second
          </button>
          <ReplacedControl what="the options" />
          {second && (
            <Dialog title="Second" onClose={() => setSecond(false)}>
              <button type="button">One</button>
              <button type="button" disabled>
                Off
              </button>
              <button type="button">Two</button>
              <details>
                <summary>More</summary>
                <button type="button">Inside details</button>
              </details>
            </Dialog>
          )}
        </Dialog>
      )}
      {raw && (
        <>
          {/* earlier in the document but higher: Escape closes it first */}
          <HighFirst />
          <LowAfter />
        </>
      )}
      {crash && <Crash />}
    </main>
  );
}

function HighFirst() {
  const [open, setOpen] = useState(true);
  return open ? <RawModal label="High" z={50} onClose={() => setOpen(false)} /> : null;
}

function LowAfter() {
  const [open, setOpen] = useState(true);
  return open ? <RawModal label="Low" z={10} onClose={() => setOpen(false)} /> : null;
}

// the rules as functions, for tables of cases built in the page by the test
Object.assign(window, { __kit: { ownsKeys, ownsArrows, stackingLevel, isVisible, isInside, modalOpen, topMostModal, undoKey } });

installPageDefaults();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>
      <FocusManagerMount>
        <Page />
      </FocusManagerMount>
    </ErrorBoundary>
  </StrictMode>,
);
