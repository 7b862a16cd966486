// The page's house rules (scripts/lint runs them with the rest of the checkout's): the kit's rules
// (lint/), read on the syntax tree with the type checker's help, beside the recommended sets of
// react-hooks and jsx-a11y. Each kit rule holds everywhere but in the piece that does its job.
import css from '@eslint/css';
import htmlParser from '@html-eslint/parser';
import jsxA11y from 'eslint-plugin-jsx-a11y';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';
import { everywhere, SCRIPTS } from './lint/everywhere.js';
import kit from './lint/plugin.js';
import pages from './lint/pages.js';
import styles from './lint/styles.js';

/** The page's own code: its sources and the pages the end-to-end suites load. */
const PAGE = ['src/**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}', 'test/{kit,wall,waveform}/**/*.{ts,tsx}'];
const PAGE_TESTS = ['src/**/*.test.{ts,tsx}'];
/** The end-to-end suites, their driver and helpers, in any of a script's spellings. */
const E2E = 'test/e2e/**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}';
/** The tests, in any of a script's spellings: the unit suites, the end-to-end suites with their driver, stand-in backend and pages, and the kit's own. */
const TESTS = ['src/**/*.test.{ts,tsx}', 'test/**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}', 'lint/**/*.test.js'];
/** A page's root, drawn once into its page, is no layer. */
const ROOTS = ['src/main.tsx', 'test/kit/main.tsx', 'test/wall/main.tsx', 'test/waveform/main.tsx'];

/**
 * The piece that does each kit rule's job, by its own files: the rule holds everywhere else (a new
 * file beside them too). Each entry still excuses something (lint/config.test.js).
 */
export const EXEMPTIONS = [
  // the one way to listen to the window, and the layers' own listeners
  [['src/kit/listen.ts', 'src/kit/layers.ts'], ['kit/listeners']],
  // the kit's dialog: a layer, and its buttons' busy state
  [['src/kit/Dialog.tsx'], ['kit/layers', 'kit/busy']],
  // a page's root, drawn once into its page, is no layer
  [ROOTS, ['kit/layers']],
  // the one test of the Tab key
  [['src/kit/dom.ts'], ['kit/tab']],
  // the one cut of a name on a canvas
  [['src/kit/textFit.ts'], ['kit/names']],
  // the one way to reach the backend
  [['src/api/backend.ts'], ['kit/backend']],
];
/** The end-to-end suites' one poll loop and the patience it keeps: every wait of the suites and their driver reads the clock and sleeps between its looks here, and nowhere else; so do the few readings of the page's own clock that a case measures the page by. */
export const E2E_EXEMPTIONS = [[['test/e2e/patience.ts'], ['kit/waits']]];

/** A recommended set with every finding failing the lint: the set's warnings count as errors here. */
function errors(rules) {
  return Object.fromEntries(
    Object.entries(rules).map(([name, setting]) => {
      const [level, ...options] = Array.isArray(setting) ? setting : [setting];
      return [name, level === 'off' || level === 0 ? 'off' : ['error', ...options]];
    }),
  );
}

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  {
    files: SCRIPTS,
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: {
        // the configurations the type check leaves out are read in a project of their own
        projectService: { allowDefaultProject: ['vitest.e2e.config.ts', 'vitest.webkit.config.ts'] },
        tsconfigRootDir: import.meta.dirname, ecmaFeatures: { jsx: true } },
    },
  },
  ...everywhere,
  {
    // files the type check does not cover (the stand-in backend, these rules themselves) are read untyped
    files: ['**/*.{js,jsx,mjs,cjs}'],
    languageOptions: { parserOptions: { projectService: false } },
  },
  {
    // hooks live in plain modules too: react-hooks reads all the page's code, unit tests aside
    files: PAGE,
    ignores: PAGE_TESTS,
    plugins: { 'react-hooks': reactHooks },
    rules: errors(reactHooks.configs.recommended.rules),
  },
  {
    files: ['src/**/*.{tsx,jsx}', 'test/{kit,wall,waveform}/**/*.tsx'],
    plugins: { 'jsx-a11y': jsxA11y },
    rules: errors(jsxA11y.flatConfigs.recommended.rules),
  },
  {
    files: PAGE,
    ignores: PAGE_TESTS,
    plugins: { kit },
    rules: {
      'kit/listeners': 'error',
      'kit/layers': 'error',
      'kit/busy': 'error',
      'kit/fader': 'error',
      'kit/names': 'error',
      'kit/backend': 'error',
      'kit/tab': 'error',
      'kit/moves': 'error',
    },
  },
  ...EXEMPTIONS.map(([files, rules]) => ({ files, rules: Object.fromEntries(rules.map((r) => [r, 'off'])) })),
  {
    // what the rules decide by types is read with types: the page's code and the end-to-end
    // suites hold no untyped script
    files: [...PAGE, E2E],
    plugins: { kit },
    rules: { 'kit/typed': 'error' },
  },
  {
    files: [E2E],
    plugins: { kit },
    rules: { 'kit/waits': ['error', { patience: 15_000 }] },
  },
  {
    // an icon from its own module: the icon package's index declares all of its three thousand
    // icons, and a type check of any file that reaches it reads every one
    files: SCRIPTS,
    rules: {
      'no-restricted-imports': ['error', { paths: [{
        name: '@phosphor-icons/react',
        message: "import the icon from src/kit/icons.ts, which takes each from its own module ('@phosphor-icons/react/Play')",
      }] }],
    },
  },
  {
    // a locator's focus and a read after a key, wherever the engines' pages are driven from
    files: SCRIPTS,
    plugins: { kit },
    rules: { 'kit/focus': 'error', 'kit/readback': 'error' },
  },
  {
    // a test draws its random input from a seed it names (the page's own variety is no test's)
    files: TESTS,
    plugins: { kit },
    rules: { 'kit/seeded': ['error', { test: true }] },
  },
  ...E2E_EXEMPTIONS.map(([files, rules]) => ({ files, rules: Object.fromEntries(rules.map((r) => [r, 'off'])) })),
  {
    files: ['**/*.css'],
    language: 'css/css',
    linterOptions: { reportUnusedDisableDirectives: 'error', reportUnusedInlineConfigs: 'error' },
    plugins: { css, styles },
    rules: { 'styles/silences': 'error', 'styles/names': 'error', 'styles/fader': 'error', 'styles/ring': 'error', 'styles/scroll': 'error' },
  },
  {
    files: ['**/*.html'],
    languageOptions: { parser: htmlParser },
    linterOptions: { noInlineConfig: true },
    plugins: { pages },
    rules: { 'pages/markup': 'error' },
  },
);
