// The page's house rules (scripts/lint runs them with the rest of the checkout's): the kit's rules
// (lint/), read on the syntax tree with the type checker's help, beside the recommended sets of
// react-hooks and jsx-a11y. Each kit rule holds everywhere but in the piece that does its job.
import css from '@eslint/css';
import htmlParser from '@html-eslint/parser';
import jsxA11y from 'eslint-plugin-jsx-a11y';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';
import kit from './lint/plugin.js';
import pages from './lint/pages.js';
import styles from './lint/styles.js';

const SCRIPTS = ['**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}'];
/** The page's own code: its sources and the pages the end-to-end suites load. */
const PAGE = ['src/**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}', 'test/{kit,wall,waveform}/**/*.{ts,tsx}'];
const PAGE_TESTS = ['src/**/*.test.{ts,tsx}'];
/** A page's root, drawn once into its page, is no layer. */
const ROOTS = ['src/main.tsx', 'test/{kit,wall,waveform}/main.tsx'];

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
  { ignores: ['dist/**', 'node_modules/**', 'public/**'] },
  {
    files: SCRIPTS,
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: {
        // the configurations the type check leaves out are read in a project of their own
        projectService: { allowDefaultProject: ['vitest.e2e.config.ts', 'vitest.webkit.config.ts'] },
        tsconfigRootDir: import.meta.dirname, ecmaFeatures: { jsx: true } },
    },
    plugins: { kit },
    rules: { 'kit/fileurls': 'error', 'kit/checkout': 'error' },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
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
  { files: ['src/kit/listen.ts', 'src/kit/layers.ts'], rules: { 'kit/listeners': 'off' } },
  { files: ['src/kit/**', ...ROOTS], rules: { 'kit/layers': 'off' } },
  { files: ['src/kit/**'], rules: { 'kit/busy': 'off', 'kit/tab': 'off' } },
  { files: ['src/screens/audio/mixer/Fader.tsx'], rules: { 'kit/fader': 'off' } },
  { files: ['src/kit/FitText.tsx', 'src/kit/textFit.ts'], rules: { 'kit/names': 'off' } },
  { files: ['src/api/backend.ts'], rules: { 'kit/backend': 'off' } },
  // the player and the shown position that its moves go to
  { files: ['src/mixplay/**'], rules: { 'kit/moves': 'off' } },
  {
    files: ['test/e2e/**/*.{ts,mts,js,mjs}'],
    plugins: { kit },
    rules: { 'kit/waits': ['error', { patience: 15_000 }], 'kit/focus': 'error', 'kit/readback': 'error' },
  },
  { files: ['test/e2e/harness.ts', 'test/e2e/driver/**'], rules: { 'kit/focus': 'off' } },
  // the one poll loop and the patience it keeps: every wait of the suites and their driver reads
  // the clock and sleeps between its looks here, and nowhere else; so do the few readings of the
  // page's own clock that a case measures the page by
  { files: ['test/e2e/patience.ts'], rules: { 'kit/waits': 'off' } },
  {
    files: ['**/*.css'],
    language: 'css/css',
    plugins: { css, styles },
    rules: { 'styles/names': 'error', 'styles/fader': 'error', 'styles/ring': 'error', 'styles/scroll': 'error' },
  },
  {
    files: ['**/*.html'],
    languageOptions: { parser: htmlParser },
    plugins: { pages },
    rules: { 'pages/markup': 'error' },
  },
);
