// Dialog widgets: the portal (rendered at the end of the body, with a hidden origin marker
// where it belongs), the dialog with its backdrop (a modal layer of the page's stack), the focus
// manager's mount, the segmented control and the two-step confirm button.
import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
  type RefObject,
} from 'react';
import { createPortal } from 'react-dom';
import { busyControl } from './busy';
import { ORIGIN_ATTR, PORTAL_ATTR } from './dom';
import { focusManager, useLayer } from './layers';

/** Properties a portal copies from its origin's computed style. */
export const INHERITED_STYLE = [
  '--color-accent', '--color-accent-hover', '--role-color', '--bar-control', '--bar-primary',
  'color', 'font-family', 'font-size', 'font-weight', 'font-style', 'font-stretch', 'font-variant',
  'line-height', 'letter-spacing', 'word-spacing', 'text-align', 'text-indent', 'text-transform',
  'white-space', 'word-break', 'overflow-wrap', 'direction', 'writing-mode', 'visibility', 'cursor',
];

function originHidden(origin: Element): boolean {
  for (let n = origin.parentElement; n; n = n.parentElement) {
    if (n.getAttribute('data-section-hidden') === 'true' || n.hasAttribute('hidden') || n.hasAttribute('inert')) return true;
    const s = getComputedStyle(n);
    if (s.display === 'none' || s.visibility === 'hidden') return true;
  }
  return false;
}

/** Renders children at the end of the body; optionally inherits the origin's look. */
export function Portal({ children, inherit = false }: { children: ReactNode; inherit?: boolean }) {
  const id = useId();
  const originRef = useRef<HTMLSpanElement>(null);
  // made during the first render so that the children are in the document by the time the
  // layout effects of the dialog around them run
  const [host] = useState(() => document.createElement('div'));

  useLayoutEffect(() => {
    host.setAttribute(PORTAL_ATTR, id);
    document.body.appendChild(host);
    return () => {
      host.remove();
    };
  }, [host, id]);

  useLayoutEffect(() => {
    const origin = originRef.current;
    if (!origin) return;
    const sync = () => {
      const cs = getComputedStyle(origin);
      if (inherit) for (const p of INHERITED_STYLE) host.style.setProperty(p, cs.getPropertyValue(p));
      if (originHidden(origin)) host.setAttribute('hidden', '');
      else host.removeAttribute('hidden');
    };
    sync();
    const obs = new MutationObserver(sync);
    for (let n = origin.parentElement; n; n = n.parentElement) obs.observe(n, { attributes: true });
    window.addEventListener('resize', sync);
    return () => {
      obs.disconnect();
      window.removeEventListener('resize', sync);
    };
  }, [host, inherit]);

  return (
    <>
      <span hidden {...{ [ORIGIN_ATTR]: id }} ref={originRef} />
      {createPortal(children, host)}
    </>
  );
}

/** Mounts the page's focus manager while rendered (reference-counted). */
export function FocusManagerMount({ children }: { children?: ReactNode }) {
  useEffect(() => focusManager.acquire(), []);
  return <>{children}</>;
}

export interface DialogProps {
  title: ReactNode;
  /** closes the dialog; called by Escape and a press on the backdrop when they are allowed */
  onClose: () => void;
  children: ReactNode;
  closeOnEscape?: boolean;
  closeOnBackdrop?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  className?: string;
  role?: 'dialog' | 'alertdialog';
  label?: string;
  inherit?: boolean;
  onKeyDown?: (e: ReactKeyboardEvent<HTMLDivElement>) => void;
}

/**
 * A modal dialog: backdrop, panel with a title, initial focus, Escape, a press on the backdrop
 * and the Tab trap, as a layer of the page's stack.
 */
export function Dialog(props: DialogProps) {
  const { title, onClose, children, closeOnEscape = true, closeOnBackdrop = true, initialFocus, className, role = 'dialog', label, inherit, onKeyDown } = props;
  const panel = useRef<HTMLDivElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useLayer(panel, {
    modal: true,
    backdrop,
    initialFocus,
    onEscape: closeOnEscape ? onClose : undefined,
    onDismiss: closeOnBackdrop ? onClose : undefined,
  });
  return (
    <Portal inherit={inherit}>
      <div ref={backdrop} className="modal-backdrop">
        <div
          ref={panel}
          role={role}
          aria-modal="true"
          // a press on the dialog's text keeps the focus in it
          tabIndex={-1}
          aria-labelledby={label ? undefined : titleId}
          aria-label={label}
          className={`modal ${className ?? ''}`}
          onKeyDown={onKeyDown}
        >
          <h2 id={titleId} className="modal-title">
            {title}
          </h2>
          {children}
        </div>
      </div>
    </Portal>
  );
}

/** A map of elements by key, filled by the callback refs that `bind(key)` returns. */
export function useRefMap<K, E extends HTMLElement = HTMLButtonElement>() {
  // one map for the component's life: the callback refs fill it after rendering, never during it
  const [map] = useState(() => new Map<K, E>());
  const bind = useCallback(
    (key: K) => (el: E | null) => {
      if (el) map.set(key, el);
      else map.delete(key);
    },
    [map],
  );
  return { map, bind };
}

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
  title?: string;
}

/** Tabs or a radio group: one tab stop, arrows move and select, wrapping. */
export function SegmentedControl<T extends string>(props: {
  options: readonly SegmentOption<T>[];
  value: T;
  onChange: (v: T) => void;
  label: string;
  kind?: 'tabs' | 'radio';
  className?: string;
}) {
  const { options, value, onChange, label, kind = 'radio', className } = props;
  const refs = useRefMap<T>();
  const enabled = options.filter((o) => !o.disabled);
  const stop = enabled.some((o) => o.value === value) ? value : enabled[0]?.value;
  const move = (dir: 1 | -1) => {
    const i = enabled.findIndex((o) => o.value === value);
    const next = enabled[(((i < 0 ? 0 : i + dir) % enabled.length) + enabled.length) % enabled.length];
    if (!next) return;
    onChange(next.value);
    refs.map.get(next.value)?.focus();
  };
  const itemRole = kind === 'tabs' ? 'tab' : 'radio';
  return (
    <div
      role={kind === 'tabs' ? 'tablist' : 'radiogroup'}
      aria-label={label}
      className={`segmented ${className ?? ''}`}
      onKeyDown={(e) => {
        if (e.key === 'ArrowRight' || e.key === 'ArrowDown') move(1);
        else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') move(-1);
        else return;
        e.preventDefault();
      }}
    >
      {options.map((o) => (
        <button
          key={o.value}
          ref={refs.bind(o.value)}
          type="button"
          role={itemRole}
          aria-selected={kind === 'tabs' ? o.value === value : undefined}
          aria-checked={kind === 'radio' ? o.value === value : undefined}
          tabIndex={o.value === stop ? 0 : -1}
          disabled={o.disabled}
          title={o.title}
          className={o.value === value ? 'selected' : undefined}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export const CONFIRM_ARM_MS = 4_000;

/**
 * The two-step confirm button: the first click arms it (showing `confirmLabel`) for
 * `armMs`; a second click in time runs the action (showing `busyLabel` while it runs, busy
 * and keeping the focus). Losing focus or Escape disarms it.
 */
export function ConfirmButton(props: {
  label: ReactNode;
  confirmLabel: ReactNode;
  busyLabel?: ReactNode;
  onConfirm: () => Promise<unknown> | unknown;
  armMs?: number;
  className?: string;
  disabled?: boolean;
  /** an action under way (its own, or one that locks it): the button keeps the focus and does nothing */
  busy?: boolean;
  /** the name and tooltip of a button whose resting label is an icon */
  restingName?: string;
}) {
  const { label, confirmLabel, busyLabel, onConfirm, armMs = CONFIRM_ARM_MS, className, disabled, restingName } = props;
  const [armed, setArmed] = useState(false);
  const [running, setRunning] = useState(false);
  const busy = running || !!props.busy;
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const disarm = useCallback(() => {
    clearTimeout(timer.current);
    setArmed(false);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  const click = async () => {
    if (busy) return;
    if (!armed) {
      setArmed(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setArmed(false), armMs);
      return;
    }
    disarm();
    setRunning(true);
    try {
      await onConfirm();
    } finally {
      setRunning(false);
    }
  };
  return (
    <button
      type="button"
      className={`${className ?? ''}${armed ? ' armed' : ''}`}
      aria-label={armed || (running && busyLabel) ? undefined : restingName}
      title={restingName}
      disabled={disabled}
      {...busyControl(busy)}
      onClick={click}
      onBlur={disarm}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && armed) {
          e.preventDefault();
          e.stopPropagation();
          disarm();
        }
      }}
    >
      {running ? (busyLabel ?? label) : armed ? confirmLabel : label}
    </button>
  );
}
