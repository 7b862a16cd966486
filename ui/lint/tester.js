// The RuleTester of the kit's rules, on the Vitest suite, with the type checker of the page's own
// project: a case is read as a file at `at` (a screen by default), so it imports the kit and the
// backend's module as a screen would.
import { fileURLToPath } from 'node:url';
import { RuleTester } from 'eslint';
import tseslint from 'typescript-eslint';
import { describe, it } from 'vitest';

RuleTester.describe = describe;
RuleTester.it = it;
RuleTester.itOnly = it.only;

// A file URL's path is percent-encoded (a space, an apostrophe, a letter beyond ASCII): the
// folder is what fileURLToPath makes of it.
const UI = fileURLToPath(new URL('..', import.meta.url));

/** A tester whose cases are files at `at` (relative to ui/), parsed with types. */
export function typedTester(at = 'src/screens/case.tsx') {
  const tester = new RuleTester({
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: {
        projectService: { allowDefaultProject: ['src/screens/*.tsx', 'test/e2e/*.ts'] },
        tsconfigRootDir: UI,
        ecmaFeatures: { jsx: true },
      },
    },
  });
  const filename = UI + at;
  const place = (c) => (typeof c === 'string' ? { code: c, filename } : { filename, ...c });
  return {
    /** Runs `rule` over cases that must pass and ways around it that must each be found once. */
    run(name, rule, { valid, invalid }) {
      tester.run(name, rule, {
        valid: valid.map(place),
        invalid: invalid.map((c) => place(typeof c === 'string' ? { code: c, errors: 1 } : { errors: 1, ...c })),
      });
    },
  };
}
