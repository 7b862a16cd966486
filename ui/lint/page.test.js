// The kit's rules on the page's scripts: for each, the ways a screen could go around the kit's
// piece (each must be found) beside ordinary code that must pass.
import kit from './plugin.js';
import { typedTester } from './tester.js';

const t = typedTester();

t.run('listeners', kit.rules.listeners, {
  valid: [
    "window.addEventListener('resize', () => undefined);",
    "export const f = (el: HTMLElement, h: (e: KeyboardEvent) => void) => el.addEventListener('keydown', h);",
    "const EV = 'resize'; window.addEventListener(EV, () => undefined);",
    "if (typeof window.addEventListener === 'function') window.addEventListener('pagehide', () => undefined);",
    "// window.addEventListener('keydown', onKey) is what the hook does\nexport {};",
    "const h = () => undefined; window.removeEventListener('keydown', h);",
    "export const style = getComputedStyle(document.body);",
  ],
  invalid: [
    "addEventListener('keydown', () => undefined);",
    "globalThis.addEventListener('pointerdown', () => undefined, true);",
    "const w = window; w.addEventListener('keydown', () => undefined);",
    "const EV = 'keydown'; window.addEventListener(EV, () => undefined);",
    "export const f = (type: string) => window.addEventListener(type, () => undefined);",
    'window.onkeydown = () => undefined;',
    "document.body.addEventListener('click', () => undefined);",
    "export const f = (el: HTMLElement) => el.ownerDocument.addEventListener('mousedown', () => undefined);",
    "const add = window.addEventListener.bind(window); add('keydown', () => undefined);",
    'const { addEventListener: add } = window; export { add };',
    "function on(t: EventTarget, type: string) { t.addEventListener(type, () => undefined); }\non(window, 'keydown');",
    "export const f = (e: KeyboardEvent) => e.view?.addEventListener('keyup', () => undefined);",
    'Object.assign(document, { onpointerdown: () => undefined });',
  ],
});

t.run('layers', kit.rules.layers, {
  valid: [
    "import { createElement } from 'react';\nexport const x = createElement('section', { role: 'region', 'aria-label': 'Jobs' });",
    "export const f = (el: HTMLElement) => el.insertAdjacentHTML('beforeend', '<p>Saved</p>');",
    "export const f = (e: KeyboardEvent, close: () => void) => { if (e.key === 'Escape') close(); };",
    "import { Dialog } from '../kit/Dialog';\nexport const x = <Dialog title='Quit?' role='alertdialog' onClose={() => undefined}>x</Dialog>;",
    "import { MODAL_PANEL } from '../kit/layers';\nexport const x = <div {...MODAL_PANEL} />;",
    "export const x = <div>{/* not aria-modal: the page stays live */}<button role='menuitem'>Open</button></div>;",
    "export const f = (el: Element) => el.closest('[role=\"menu\"]');",
    "export const x = (p: React.InputHTMLAttributes<HTMLInputElement>) => <input {...p} />;",
    "export const x = <section role='region' aria-label='Jobs' />;",
    "import { useMenuButton } from '../kit/menu';\nconst Hole = (p: { role: string; children: React.ReactNode }) => <div>{p.children}</div>;\nexport function X() { const menu = useMenuButton(); return <Hole role={menu.menuProps.role}>x</Hole>; }",
  ],
  invalid: [
    "import { createElement } from 'react';\nexport const x = createElement('div', { role: 'dialog' });",
    "import { cloneElement, type ReactElement } from 'react';\nexport const f = (el: ReactElement) => cloneElement(el, { role: 'menu' });",
    "export const f = (el: HTMLElement) => el.insertAdjacentHTML('beforeend', '<dialog open>Saved</dialog>');",
    "export const f = (el: HTMLElement) => { el.innerHTML = '<div role=\"alertdialog\">Quit?</div>'; };",
    "export const x = <div role='dialog region' aria-label='Jobs' />;",
    "import { useEffect, useRef } from 'react';\nexport function Panel({ onClose }: { onClose: () => void }) {\n  const box = useRef<HTMLDivElement>(null);\n  useEffect(() => {\n    const press = (e: PointerEvent) => { if (!box.current?.contains(e.target as Node)) onClose(); };\n    const key = (e: KeyboardEvent) => { if (e.key === 'Escape') onClose(); };\n    document.addEventListener('pointerdown', press);\n    document.addEventListener('keydown', key);\n  }, [onClose]);\n  return <div ref={box}>Options</div>;\n}",
    "export const x = <div role='dialog' aria-label='Jobs' />;",
    "const r = 'menu'; export const x = <ul role={r} />;",
    "export const x = <div {...{ role: 'dialog' }} />;",
    "export const Panel = (p: { kind: 'dialog' | 'region' }) => <div role={p.kind} />;",
    "const Panel = (p: { role: string }) => <div>{p.role}</div>;\nexport const x = <Panel role='listbox' />;",
    "export const f = (el: HTMLElement) => el.setAttribute('role', 'alertdialog');",
    'export const x = <dialog open>Saved</dialog>;',
    'export const f = (d: HTMLDialogElement) => d.showModal();',
    "export const x = <div popover='auto' />;",
    "import { createPortal } from 'react-dom';\nexport const x = createPortal(<div />, document.body);",
    "export const x = <section aria-modal='true' />;",
  ],
});

t.run('busy', kit.rules.busy, {
  valid: [
    'export const x = <input type="file" hidden />;',
    'export const x = (open: boolean) => <div hidden={!open}>Details</div>;',
    "import { busyControl } from '../kit/busy';\nexport const x = (running: boolean) => <button {...busyControl(running)}>Export</button>;",
    "export const x = (why: string | null) => <button aria-describedby={why ? 'why' : undefined}>Export</button>;",
    "export const x = (p: { disabledWhy: string | null }) => <span title={p.disabledWhy ?? ''} />;",
    'export const f = (b: HTMLButtonElement) => b.disabled;',
  ],
  invalid: [
    'export const x = (saving: boolean) => <button inert={saving}>Save</button>;',
    'export const x = (saving: boolean) => <div inert={saving ? true : undefined}><button>Save</button></div>;',
    'export const x = (saving: boolean) => <button hidden={saving}>Save</button>;',
    'export const f = (b: HTMLButtonElement) => { b.hidden = true; };',
    'export const f = (el: HTMLElement) => { el.inert = true; };',
    "export const f = (el: HTMLElement) => el.setAttribute('inert', '');",
    'export const x = (isPending: boolean) => <button disabled={isPending}>Save</button>;',
    'export const x = (loading: boolean) => <select disabled={loading} />;',
    'export const x = <input disabled />;',
    'export const x = (exporting: boolean) => { const p = { disabled: exporting }; return <button {...p}>Go</button>; };',
    'export const f = (b: HTMLButtonElement) => { b.disabled = true; };',
    "export const f = (el: Element) => el.setAttribute('disabled', '');",
    'export const x = (saving: boolean) => <fieldset disabled={saving} />;',
    'export const x = (p: { disabledWhy: string | null }) => <button disabled={p.disabledWhy !== null}>Export</button>;',
  ],
});

t.run('fader', kit.rules.fader, {
  valid: [
    "export const x = <input type='range' style={{ writingMode: 'horizontal-tb' }} />;",
    "export const x = <div style={{ transform: 'rotate(-90deg)' }} />;",
    "export const kept = ['white-space', 'writing-mode', 'direction'];",
    "export const x = <input type='range' aria-orientation='horizontal' />;",
  ],
  invalid: [
    "export const x = <input type='range' style={{ writingMode: 'vertical-lr' }} />;",
    "const UP = 'vertical-rl'; export const x = <input type='range' style={{ writingMode: UP }} />;",
    "const s = { writingMode: 'sideways-lr' } as const; export const x = <input type='range' style={s} />;",
    "export const f = (el: HTMLElement) => el.style.setProperty('writing-mode', 'vertical-lr');",
    'export const f = (el: HTMLElement, mode: string) => { el.style.writingMode = mode; };',
    "export const f = (el: HTMLElement) => { el.style.cssText = 'writing-mode: vertical-lr'; };",
    "export const x = <input type='range' style={{ WebkitAppearance: 'slider-vertical' }} />;",
    "export const x = <input type='range' {...{ orient: 'vertical' }} orient='vertical' />;",
  ],
});

t.run('names', kit.rules.names, {
  valid: [
    "export const f = (ctx: CanvasRenderingContext2D) => ctx.fillText('0 dB', 2, 10);",
    "export const f = (ctx: CanvasRenderingContext2D, dir: string) => ctx.fillText(dir === 'in' ? '+' : '−', 4, 4);",
    'export const f = (ctx: CanvasRenderingContext2D, db: number) => ctx.fillText(`${db.toFixed(1)} dB`, 2, 10);',
    "export const f = (items: string[]) => items.slice(0, 3).join(', ') + ' …and more';",
    "export const loading = 'Loading…';",
    'export const f = (n: number) => String(n).slice(0, 4);',
  ],
  invalid: [
    'export const f = (name: string) => `${name.slice(0, 20)}…`;',
    "export const f = (name: string) => name.slice(0, 20) + '...';",
    "export const f = (name: string) => { const head = name.substring(0, 12); return head + '…'; };",
    "export const x = <span style={{ textOverflow: 'ellipsis' }} />;",
    'export const x = <span style={{ WebkitLineClamp: 2 }} />;',
    "export const f = (el: HTMLElement) => el.style.setProperty('-webkit-line-clamp', '2');",
    'export const f = (ctx: CanvasRenderingContext2D, cam: { name: string }) => ctx.fillText(cam.name, 4, 12);',
    'export const f = (ctx: CanvasRenderingContext2D, label: string) => ctx.strokeText(`${label}:`, 0, 0);',
    "export const f = (name: string) => name.slice(0, 8).concat('…');",
    "export const f = (name: string) => `${name.slice(0, 4)}…${name.slice(-10)}`;",
  ],
});

t.run('backend', kit.rules.backend, {
  valid: [
    "export const w = new Worker(new URL('./peaks.worker.ts', import.meta.url), { type: 'module' });",
    "export const x = <a href='#shortcuts'>Shortcuts</a>;",
    "export const f = (to: `mailto:${string}`) => window.open(to);",
    "import { backendUrl } from '../api/backend';\nexport const x = <a href={backendUrl('/api/report')} download>Report</a>;",
    'export const s = "fetch (again)";',
    "import { backendUrl } from '../api/backend';\nexport const x = <img src={backendUrl('/api/still')} alt='' />;",
    "export const x = <img src='/favicon.svg' alt='' />;",
    "import { objectUrl } from '../api/backend';\nexport const x = (b: Blob) => <img src={objectUrl(b)} alt='' />;",
    "import type { BundledUrl } from '../api/backend';\nexport const f = (sound: BundledUrl) => new Audio(sound);",
    "export const x = <a href='https://example.org/help'>Help</a>;",
    'export const f = (api: { fetch(p: string): void }) => api.fetch("/x");',
    "export const ok = typeof EventSource !== 'undefined';",
    "import { backendFetch } from '../api/backend';\nexport const f = () => backendFetch('/api/projects');",
    "export const f = (a: HTMLAnchorElement) => { a.href = '#export'; };",
    "import { backendUrl } from '../api/backend';\nexport const f = (a: HTMLAnchorElement) => { a.href = backendUrl('/api/report'); a.download = 'report.csv'; a.click(); };",
    "import { backendUrl } from '../api/backend';\nexport const f = (img: HTMLImageElement) => Object.assign(img, { src: backendUrl('/api/still'), alt: '' });",
    "export const load = () => import('./screens/cuts/cook/preview');",
  ],
  invalid: [
    "export const f = (a: HTMLAnchorElement, u: string) => { a.href = u; a.download = 'x'; a.click(); };",
    'export const f = (img: HTMLImageElement, u: string) => { Object.assign(img, { src: u }); };',
    'export const f = (u: string) => import(u);',
    'export const f = (u: string) => navigator.serviceWorker.register(u);',
    'export const x = (u: string) => <a href={u} download>Save</a>;',
    'export const x = (u: string) => <form action={u} method="post" />;',
    'export const f = (u: string) => window.open(u);',
    'export const f = (u: string) => location.assign(u);',
    'export const f = (u: string) => { window.location.href = u; };',
    'export const x = (u: string) => <div style={{ backgroundImage: `url(${u})` }} />;',
    "import type { BackendUrl } from '../api/backend';\nexport const x = (p: { src: BackendUrl | string }) => <img src={p.src} alt='' />;",
    "import type { BackendUrl } from '../api/backend';\nexport const isBackend = (u: string): u is BackendUrl => u.startsWith('/api');",
    "import type { BackendUrl } from '../api/backend';\nexport const read = (s: string) => JSON.parse(s) as { url: BackendUrl };",
    "import type { BackendUrl } from '../api/backend';\nexport const read = (s: string) => { const got: { url: BackendUrl } = JSON.parse(s); return got; };",
    "export const f = () => fetch('/api/projects');",
    'const { fetch: get } = window; export { get };',
    'const f = fetch; export { f };',
    "export const f = (u: string) => globalThis['fetch'](u);",
    'export const f = (u: string) => window.fetch(u);',
    'export const f = (u: string) => new WebSocket(u);',
    "export const s = new EventSource('/api/events');",
    "export const f = (u: string) => navigator.sendBeacon(u, 'x');",
    'export const x = (id: string) => <img src={`/api/still/${id}`} alt="" />;',
    "export const x = (base: string) => <video src={base + '/api/clip'} />;",
    'export const f = (url: string) => new Audio(url);',
    'export const f = (el: HTMLImageElement, url: string) => { el.src = url; };',
    "export const f = (el: HTMLVideoElement) => el.setAttribute('src', 'http://127.0.0.1:8765/api/clip');",
    "import type { BackendUrl } from '../api/backend';\nexport const u = '/api/still' as BackendUrl;",
    'export const w = (u: string) => new Worker(u);',
    "import type { ObjectUrl } from '../api/backend';\nexport const blob = (u: string) => u as ObjectUrl;",
    "import type { BundledUrl } from '../api/backend';\nexport const sound = (u: string) => u as BundledUrl;",
    'export const b = window.__QUARN_API_BASE__;',
  ],
});

t.run('tab', kit.rules.tab, {
  valid: [
    "export const SHORTCUTS = [{ keys: 'Tab', what: 'the next control' }, { keys: 'Escape', what: 'close' }];",
    "import { isTab } from '../kit/dom';\nexport const f = (e: KeyboardEvent) => isTab(e);",
    "export const x = <span title='Tab'><kbd>Tab</kbd> moves on</span>;",
    "export const tabs = ['Audio', 'Tables'];",
    "export const label = 'Tab order';",
    "export const f = (e: KeyboardEvent) => e.key === 'Escape';",
  ],
  invalid: [
    "export const f = (e: KeyboardEvent) => e.key === 'Tab';",
    "export const f = (e: KeyboardEvent) => { switch (e.key) { case 'Tab': return 1; default: return 0; } };",
    "export const f = (e: KeyboardEvent) => { const { key } = e; return key !== 'Tab'; };",
    "export const f = (e: KeyboardEvent) => ['Tab', 'Escape'].includes(e.key);",
    'export const f = (e: KeyboardEvent, next: () => void) => { const keys: Record<string, () => void> = { Tab: next }; keys[e.key]?.(); };',
    'export const f = (e: KeyboardEvent) => e.code === `Tab`;',
    'export const f = (e: KeyboardEvent) => e.keyCode === 9;',
  ],
});

const PLAYER = "import type { MixPlayback } from '../mixplay/select';\nimport { ShownPosition } from '../mixplay/shownPosition';\ndeclare const playback: MixPlayback;\nconst shown = new ShownPosition();\n";
t.run('moves', kit.rules.moves, {
  valid: [
    `${PLAYER}export const step = (t: number) => shown.choose(t, playback.seek(t));`,
    `${PLAYER}export const drag = (t: number) => { shown.choose(t, playback.scrub(t)); };`,
    `${PLAYER}export const at = () => shown.read(() => playback.currentTime());`,
    "declare const video: HTMLVideoElement;\nexport const f = (t: number) => { video.currentTime = t; };",
    "declare const wall: { seek(t: number): void };\nexport const f = (t: number) => wall.seek(t);",
    `${PLAYER}export const play = () => playback.play(0);`,
  ],
  invalid: [
    `${PLAYER}export const step = (t: number) => { playback.seek(t); };`,
    `${PLAYER}export const step = (t: number) => void playback.seek(t).then(() => shown.read(() => 0));`,
    `${PLAYER}export const step = (t: number) => { const go = playback.seek.bind(playback); void go(t); };`,
    `${PLAYER}export const step = (t: number) => { const { scrub } = playback; void scrub(t); };`,
    `${PLAYER}export const step = (t: number) => { void playback['seek'](t); };`,
    `${PLAYER}const other = new ShownPosition();\nexport const step = (t: number) => { other.read(() => 0); return [t, playback.seek(t)]; };`,
    `${PLAYER}declare const keep: { choose(t: number, p: Promise<unknown>): void };\nexport const step = (t: number) => keep.choose(t, playback.seek(t));`,
  ],
});

t.run('tolerance', kit.rules.tolerance, {
  valid: [
    'expect(0.1 + 0.2).toBeCloseTo(0.3, 6);',
    'expect(0.1 + 0.2).toBeCloseTo(0.3);',
    '// two roundings of 0.3: within 2^-53 of it\nexpect(0.1 + 0.2).toBeCloseTo(0.3, 15);',
    'expect(0.1 + 0.2).toBeCloseTo(0.3, 15); // two roundings of 0.3',
    'export const same = (a: number, b: number) => Math.abs(a - b) <= 1e-6;',
    'export const same = (a: number, b: number) => Math.abs(a - b) <= 1e-12; // the sum of two exact halves, one rounding',
    'export const tiny = (a: number) => a < 1e-12;',
  ],
  invalid: [
    'expect(0.1 + 0.2).toBeCloseTo(0.3, 9);',
    'const D = 12; expect(0.1 + 0.2).toBeCloseTo(0.3, D);',
    'export const same = (a: number, b: number) => Math.abs(a - b) < 1e-12;',
    'export const same = (a: number, b: number) => 1e-12 > Math.abs(a - b);',
    'export const same = (a: number[], b: number) => a.every((v) => Math.abs(v - b) < 1e-3 * 1e-9);',
    'const EPS = 1e-12; export const same = (a: number, b: number) => Math.abs(a - b) <= EPS;',
  ],
});
