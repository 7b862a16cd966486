// What holds in every script of the checkout, the page's and the others the checkout builds or
// runs (the benchmarks' pages, the desktop window's test page): a file address made a path only
// through fileURLToPath, no walk of the checkout, a floating-point tolerance under 1e-9 only with
// its source said beside it, each of ffmpeg's generators in a filter graph given its seed, and a
// rule silenced for a line or a span only, naming the rule and saying why after `--` (never for a
// whole file, never every rule at once, never by a configuration comment; one with nothing left
// to silence is ESLint's own finding).
import comments from '@eslint-community/eslint-plugin-eslint-comments';
import tseslint from 'typescript-eslint';
import kit from './plugin.js';

export const SCRIPTS = ['**/*.{ts,tsx,mts,cts,js,jsx,mjs,cjs}'];

export const everywhere = [
  {
    files: SCRIPTS,
    plugins: { kit },
    rules: { 'kit/fileurls': 'error', 'kit/checkout': 'error', 'kit/tolerance': 'error', 'kit/seeded': 'error' },
    linterOptions: { reportUnusedDisableDirectives: 'error', reportUnusedInlineConfigs: 'error' },
  },
  {
    files: SCRIPTS,
    plugins: { comments, '@typescript-eslint': tseslint.plugin },
    rules: {
      'comments/require-description': ['error', { ignore: ['eslint-enable'] }],
      'comments/no-unlimited-disable': 'error',
      'comments/disable-enable-pair': ['error', { allowWholeFile: false }],
      'comments/no-use': ['error', { allow: ['eslint-disable-next-line', 'eslint-disable-line', 'eslint-disable', 'eslint-enable'] }],
      '@typescript-eslint/ban-ts-comment': ['error', { 'ts-expect-error': 'allow-with-description', 'ts-ignore': true, 'ts-nocheck': true, 'ts-check': false, minimumDescriptionLength: 10 }],
    },
  },
];
