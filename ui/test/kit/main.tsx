// The kit's test page: dialogs, menus, the stack of layers, focus, Space, busy controls and the
// error boundary, each behind a button so that the end-to-end test can drive them one at a time.
import { StrictMode, useEffect, useState, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/styles.css';
import { busyControl } from '../../src/kit/busy';
import { ConfirmButton, Dialog, FocusManagerMount, Portal, SegmentedControl } from '../../src/kit/Dialog';
import { undoKey, useSpaceToggle } from '../../src/kit/focus';
import { isInside, isVisible, ownsArrows, ownsKeys, ownsSpace } from '../../src/kit/dom';
import { modalCount, subscribeLayers } from '../../src/kit/layers';
import { useWindowListener } from '../../src/kit/listen';
import { useMenuButton, usePopup } from '../../src/kit/menu';
import { ErrorBoundary } from '../../src/shell/ErrorBoundary';
import { installPageDefaults } from '../../src/shell/boot';

/** A dialog with one button, closed by Escape or its backdrop. */
function Plain({ label, onClose, children }: { label: string; onClose: () => void; children?: ReactNode }) {
  return (
    <Dialog title={label} onClose={onClose}>
      {children}
      <button type="button">{label} button</button>
    </Dialog>
  );
}

/** A dialog of three controls (the case gives the middle one a tabindex above 0). */
function Ordered() {
  const [open, setOpen] = useState(false);
  return (
    <section>
      <button type="button" onClick={() => setOpen(true)}>
        Open ordered
      </button>
      {open && (
        <Dialog title="Ordered" onClose={() => setOpen(false)}>
          <button type="button">First in order</button>
          <button type="button">Second in order</button>
          <button type="button">Third in order</button>
        </Dialog>
      )}
    </section>
  );
}

/** Two dialogs opened by one press, side by side and one inside the other: the stack keeps the order they open in. */
function OpenedTogether() {
  const [open, setOpen] = useState<'siblings' | 'nested' | null>(null);
  const [shut, setShut] = useState<string[]>([]);
  const gone = (l: string) => setShut((s) => [...s, l]);
  const shown = (l: string) => open !== null && !shut.includes(l);
  const start = (o: 'siblings' | 'nested') => {
    setShut([]);
    setOpen(o);
  };
  return (
    <section aria-label="Opened together">
      <button type="button" onClick={() => start('siblings')}>
        Open two
      </button>
      <button type="button" onClick={() => start('nested')}>
        Open nested
      </button>
      {open === 'siblings' && shown('Earlier') && <Plain label="Earlier" onClose={() => gone('Earlier')} />}
      {open === 'siblings' && shown('Later') && <Plain label="Later" onClose={() => gone('Later')} />}
      {open === 'nested' && shown('Outer') && (
        <Plain label="Outer" onClose={() => gone('Outer')}>
          {shown('Inner') && <Plain label="Inner" onClose={() => gone('Inner')} />}
        </Plain>
      )}
    </section>
  );
}

/** A popover with two controls, beside a control after it. */
function KitPopover() {
  const { open, toggle, buttonRef, panelProps } = usePopup();
  return (
    <div className="menu-anchor">
      <button type="button" ref={buttonRef} aria-haspopup="dialog" aria-expanded={open} onClick={toggle}>
        Popover
      </button>
      {open && (
        <div {...panelProps} className="popup-menu" aria-label="Popover">
          <button type="button">First inside</button>
          <button type="button">Last inside</button>
        </div>
      )}
      <button type="button">After the popover</button>
    </div>
  );
}

/**
 * Two buttons whose own action runs until the page gets `kit:done` (so the test says when it
 * ends), one of them behind its confirmation, and a select changed the same way.
 */
function BusyControls() {
  const [busy, setBusy] = useState<string | null>(null);
  const [runs, setRuns] = useState(0);
  const [pick, setPick] = useState('a');
  const run = (what: string) =>
    new Promise<void>((done) => {
      setBusy(what);
      setRuns((n) => n + 1);
      window.addEventListener(
        'kit:done',
        () => {
          setBusy(null);
          done();
        },
        { once: true },
      );
    });
  return (
    <section aria-label="Busy">
      <output data-testid="runs">{runs}</output>
      <button type="button" {...busyControl(busy !== null)} onClick={() => void run('save')}>
        Save
      </button>
      <ConfirmButton label="Wipe" confirmLabel="Wipe?" onConfirm={() => run('wipe')} />
      <select
        aria-label="Pick"
        value={pick}
        {...busyControl(busy !== null)}
        onChange={(e) => {
          setPick(e.target.value);
          void run('pick');
        }}
      >
        <option value="a">A</option>
        <option value="b">B</option>
        <option value="c">C</option>
      </select>
      <button type="button">After busy</button>
    </section>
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
    window.addEventListener('kit:dialog', open);
    window.addEventListener('kit:offered', offer);
    return () => {
      window.removeEventListener('kit:dialog', open);
      window.removeEventListener('kit:offered', offer);
    };
  }, []);
  useWindowListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.defaultPrevented) setEscapes((n) => n + 1);
  });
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

/**
 * A dialog with a control of every kind the keyboard reaches: a checkbox, a radio group, a
 * slider, a select, text fields (one read-only) and a drawn pin; and a menu whose items are
 * choices, one of them checked.
 */
function EveryControl() {
  const [open, setOpen] = useState(false);
  const [size, setSize] = useState('medium');
  const menu = useMenuButton();
  return (
    <section aria-label="Every control">
      <button type="button" onClick={() => setOpen(true)}>
        Open controls
      </button>
      <div className="menu-anchor">
        <button type="button" {...menu.buttonProps}>
          Mode
        </button>
        {menu.open && (
          <div className="popup-menu" aria-label="Mode" {...menu.menuProps}>
            {['Fast', 'Careful', 'Thorough'].map((m) => (
              <button key={m} type="button" role="menuitemradio" aria-checked={m === 'Careful'}>
                {m}
              </button>
            ))}
          </div>
        )}
      </div>
      {open && (
        <Dialog title="Controls" onClose={() => setOpen(false)}>
          <label className="check-row">
            <input type="checkbox" aria-label="Card catcher" /> Card catcher
          </label>
          <fieldset>
            <legend>Size</legend>
            {['small', 'medium', 'large'].map((v) => (
              <label key={v} className="check-row">
                <input type="radio" name="size" value={v} aria-label={v} checked={size === v} onChange={() => setSize(v)} /> {v}
              </label>
            ))}
          </fieldset>
          <label>
            Level <input type="range" aria-label="Level" min={0} max={10} defaultValue={5} />
          </label>
          <label>
            Kind{' '}
            <select aria-label="Kind" defaultValue="a">
              <option value="a">A</option>
              <option value="b">B</option>
            </select>
          </label>
          <label>
            Title <input type="text" aria-label="Title" defaultValue="Night" />
          </label>
          <label>
            Location <input type="text" aria-label="Location" readOnly value="/Shows" />
          </label>
          <svg width={60} height={40} aria-label="Graph">
            <circle cx={30} cy={20} r={9} tabIndex={0} role="slider" aria-label="Pin" aria-valuenow={1} fill="#555" />
          </svg>
          <button type="button" onClick={() => setOpen(false)}>
            Done
          </button>
        </Dialog>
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
  const [toggles, setToggles] = useState(0);
  const [crash, setCrash] = useState(false);
  const [seg, setSeg] = useState<'a' | 'b' | 'c'>('a');
  const [confirmed, setConfirmed] = useState(0);
  const [hiddenSection, setHiddenSection] = useState(false);
  const [count, setCount] = useState(0);
  useEffect(() => subscribeLayers(() => setCount(modalCount())), []);
  useSpaceToggle(
    () => true,
    () => setToggles((n) => n + 1),
  );
  return (
    <main style={{ padding: 24 }}>
      <p>
        toggles: <output data-testid="toggles">{toggles}</output> modals: <output data-testid="modals">{count}</output> confirmed:{' '}
        <output data-testid="confirmed">{confirmed}</output>
      </p>
      <button type="button" onClick={() => setFirst(true)}>
        Open first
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
      <KitPopover />
      <OpenedTogether />
      <Ordered />
      <BusyControls />
      <VanishingOpener />
      <ReplacedControl what="the panel" />
      <EveryControl />
      {first && (
        <Dialog title="First" onClose={() => setFirst(false)}>
          <button type="button" onClick={() => setSecond(true)}>
            Open second
          </button>
          <ReplacedControl what="the options" />
          {second && (
            <Dialog title="Second" onClose={() => setSecond(false)}>
              <button type="button">One</button>
              <button
                type="button"
                // eslint-disable-next-line kit/busy -- the page checks that the dialog's Tab cycle passes over a control the browser disables
                disabled
              >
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
      {crash && <Crash />}
    </main>
  );
}

// the rules as functions, for tables of cases built in the page by the test
Object.assign(window, { __kit: { ownsKeys, ownsArrows, ownsSpace, isVisible, isInside, undoKey } });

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
