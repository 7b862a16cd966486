// The page a case drives in either engine: Debian's Chromium through Playwright, or the desktop
// window's WebKitGTK through WebKitWebDriver (webkit.ts). It is the part of Playwright's page and
// locator that such a case uses, with Playwright's meaning, so a Playwright page is one as it
// stands, and a case written against it runs unchanged in both engines.
import type { Locator as PwLocator, Page as PwPage } from 'playwright-core';

export type Engine = 'chromium' | 'webkit';

/** The engine this run drives: the desktop window's with RUXO_ENGINE=webkit, Chromium otherwise. */
export const ENGINE: Engine = process.env.RUXO_ENGINE === 'webkit' ? 'webkit' : 'chromium';

export type Role = Parameters<PwPage['getByRole']>[0];
export type Name = string | RegExp;
export interface RoleOptions {
  name?: Name;
  exact?: boolean;
  pressed?: boolean;
  checked?: boolean;
  selected?: boolean;
  expanded?: boolean;
  disabled?: boolean;
  includeHidden?: boolean;
  level?: number;
}
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}
export type MouseButton = 'left' | 'right' | 'middle';
export type Modifier = 'Alt' | 'Control' | 'ControlOrMeta' | 'Meta' | 'Shift';

/** What a page and a locator find with. */
export interface Finding {
  /** `options`: as `filter`'s, applied to what the selector finds. */
  locator(selector: string, options?: { hasText?: Name; hasNotText?: Name; has?: any; hasNot?: any }): Locator;
  getByRole(role: Role, options?: RoleOptions): Locator;
  getByText(text: Name, options?: { exact?: boolean }): Locator;
  getByLabel(text: Name, options?: { exact?: boolean }): Locator;
  getByTestId(testId: string): Locator;
}

export interface Locator extends Finding {
  first(): Locator;
  last(): Locator;
  nth(index: number): Locator;
  /** `has` and `hasNot`: locators of this page (typed loosely, as Playwright's take only its own). */
  filter(options: { hasText?: Name; hasNotText?: Name; has?: any; hasNot?: any; visible?: boolean }): Locator;
  /** What both this and `other` find (typed loosely, as `filter`'s). */
  and(other: any): Locator;
  all(): Promise<Locator[]>;
  count(): Promise<number>;
  click(options?: { button?: MouseButton; clickCount?: number; position?: { x: number; y: number }; modifiers?: Modifier[]; force?: boolean }): Promise<void>;
  dblclick(options?: { position?: { x: number; y: number } }): Promise<void>;
  hover(options?: { position?: { x: number; y: number } }): Promise<void>;
  focus(): Promise<void>;
  press(key: string): Promise<void>;
  fill(value: string): Promise<void>;
  selectOption(values: string | string[]): Promise<string[]>;
  waitFor(options?: { state?: 'attached' | 'detached' | 'visible' | 'hidden'; timeout?: number }): Promise<void>;
  boundingBox(): Promise<Box | null>;
  evaluate: PwLocator['evaluate'];
  evaluateAll: PwLocator['evaluateAll'];
  innerText(): Promise<string>;
  allInnerTexts(): Promise<string[]>;
  allTextContents(): Promise<string[]>;
  textContent(): Promise<string | null>;
  getAttribute(name: string): Promise<string | null>;
  inputValue(): Promise<string>;
  isVisible(): Promise<boolean>;
  isEnabled(): Promise<boolean>;
  isDisabled(): Promise<boolean>;
  isChecked(): Promise<boolean>;
  screenshot(options?: { path?: string }): Promise<Buffer>;
}

export interface Keyboard {
  /** A key or a chord ("Shift+Tab", "Control+z", "ArrowUp", " "), pressed and released. */
  press(key: string): Promise<void>;
  /** A key pressed; pressed again while down, it repeats. */
  down(key: string): Promise<void>;
  up(key: string): Promise<void>;
  type(text: string): Promise<void>;
}

export interface Mouse {
  move(x: number, y: number, options?: { steps?: number }): Promise<void>;
  down(options?: { button?: MouseButton; clickCount?: number }): Promise<void>;
  up(options?: { button?: MouseButton; clickCount?: number }): Promise<void>;
  click(x: number, y: number, options?: { button?: MouseButton; clickCount?: number }): Promise<void>;
  dblclick(x: number, y: number): Promise<void>;
}

export interface Page extends Finding {
  readonly keyboard: Keyboard;
  readonly mouse: Mouse;
  goto(url: string): Promise<unknown>;
  reload(): Promise<unknown>;
  url(): string;
  close(): Promise<void>;
  isClosed(): boolean;
  /** A script every document of the page runs before its own: a function given `arg`, or source text, or a file. */
  addInitScript(script: ((arg: any) => unknown) | string | { path?: string; content?: string }, arg?: unknown): Promise<unknown>;
  evaluate: PwPage['evaluate'];
  /** Waits until the function returns a truthy value in the page. */
  waitForFunction<Arg>(fn: (arg: Arg) => unknown, arg?: Arg, options?: { timeout?: number }): Promise<unknown>;
  setDefaultTimeout(ms: number): void;
  viewportSize(): { width: number; height: number } | null;
  screenshot(options?: { path?: string }): Promise<Buffer>;
}

// A Playwright page is a page of this interface as it stands (a compile-time check).
export const fromPlaywright = (page: PwPage): Page => page;
