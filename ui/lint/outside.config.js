// The scripts, style sheets and pages of the checkout outside the page's package (ui/), read from
// the checkout's root by scripts/lint: the benchmarks' pages and the desktop window's test page.
// They are not in the page's type check, so they are read without types, under the rules that
// need none; their style sheets and pages under the page's own rules for those.
import css from '@eslint/css';
import htmlParser from '@html-eslint/parser';
import tseslint from 'typescript-eslint';
import { everywhere, SCRIPTS } from './everywhere.js';
import kit from './plugin.js';
import pages from './pages.js';
import styles from './styles.js';

export default tseslint.config(
  { ignores: ['ui/**', 'build/**', '.venv/**'] },
  { files: SCRIPTS, languageOptions: { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } } },
  ...everywhere,
  {
    // the benchmarks and the desktop window's test page draw their random input from a seed they name
    files: ['bench/**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}', 'src/platform/desktop/testpage/**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}'],
    plugins: { kit },
    rules: { 'kit/seeded': ['error', { test: true }] },
  },
  {
    files: ['**/*.css'],
    language: 'css/css',
    linterOptions: { reportUnusedDisableDirectives: 'error', reportUnusedInlineConfigs: 'error' },
    plugins: { css, styles },
    rules: { 'styles/silences': 'error', 'styles/names': 'error', 'styles/fader': 'error' },
  },
  {
    files: ['**/*.html'],
    languageOptions: { parser: htmlParser },
    linterOptions: { noInlineConfig: true },
    plugins: { pages },
    rules: { 'pages/markup': 'error' },
  },
);
