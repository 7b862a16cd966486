// The page's configuration as scripts/lint runs it: a rule is silenced only for a line or a span,
// naming it, with a reason; a style sheet or a page silences nothing.
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';
import ts from 'typescript';
import { E2E_EXEMPTIONS, EXEMPTIONS } from '../eslint.config.js';
import { programOf, typeCheck } from './run.js';

const UI = fileURLToPath(new URL('..', import.meta.url));
const eslint = new ESLint({ cwd: UI });

/**
 * The rules (or 'eslint' for ESLint's own messages) that scripts/lint reports on `code` at `at`:
 * ESLint's messages, and those silenced with no reason given (scripts/lintkit/page.py).
 */
async function reported(code, at = 'lint/case.js') {
  const [result] = await eslint.lintText(code, { filePath: UI + at });
  const bare = result.suppressedMessages.filter((m) => !m.suppressions.some((x) => x.justification?.trim()));
  return [...result.messages, ...bare].map((m) => m.ruleId ?? 'eslint');
}

const BREAK = 'export const here = import.meta.url.slice(7);\n';

describe('suppressions', () => {
  it.each([
    ['a line silenced without a reason', `// eslint-disable-next-line kit/fileurls\n${BREAK}`, 'comments/require-description'],
    ['every rule silenced for the file', `/* eslint-disable */\n${BREAK}`, 'comments/no-unlimited-disable'],
    ['one rule silenced for the rest of the file', `/* eslint-disable kit/fileurls -- the address is the bundle's own */\n${BREAK}`, 'comments/disable-enable-pair'],
    ['every rule silenced for a line', `${BREAK.trimEnd()} // eslint-disable-line -- legacy\n`, 'comments/no-unlimited-disable'],
    ['a rule turned off by a configuration comment', `/* eslint kit/fileurls: off -- the address is the bundle's own */\n${BREAK}`, 'comments/no-use'],
    ['a silence with nothing to silence', '// eslint-disable-next-line kit/fileurls -- a stale silence\nexport const q = 1;\n', 'eslint'],
    ["the type checker's silence", "// @ts-ignore\nexport const z = 1;\n", '@typescript-eslint/ban-ts-comment'],
    ["the type checker's silence of a file", '// @ts-nocheck\nexport const z = 1;\n', '@typescript-eslint/ban-ts-comment'],
  ])('%s is a finding', async (_, code, rule) => {
    expect(await reported(code)).toContain(rule);
  });

  it.each([
    ['a line silenced with its reason', `// eslint-disable-next-line kit/fileurls -- an address the bundle makes itself, never a file's\n${BREAK}`],
    ['a span silenced and given back, with its reason', `/* eslint-disable kit/fileurls -- the address is the bundle's own */\n${BREAK}/* eslint-enable kit/fileurls */\n`],
    ['an expected type error with its reason', "// @ts-expect-error -- the old name, kept for stored files\nexport const z = 1;\n"],
  ])('%s passes', async (_, code) => {
    expect(await reported(code)).toEqual([]);
  });

  it.each([
    ['every rule silenced in a style sheet', '/* eslint-disable */\n.a { text-overflow: ellipsis; }\n', 'styles/silences'],
    ['a line of a style sheet silenced without a reason', '/* eslint-disable-next-line styles/names */\n.a { text-overflow: ellipsis; }\n', 'styles/silences'],
    ['a rule of a style sheet turned off by a comment', '/* eslint styles/names: off */\n.a { text-overflow: ellipsis; }\n', 'styles/silences'],
  ])('%s is a finding', async (_, code, rule) => {
    expect(await reported(code, 'src/case.css')).toContain(rule);
  });

  it('a line of a style sheet silenced with its reason passes', async () => {
    expect(await reported('/* eslint-disable-next-line styles/names -- the one cut the kit draws */\n.a { text-overflow: ellipsis; }\n', 'src/case.css')).toEqual([]);
  });

  it('a page silences nothing', async () => {
    expect((await reported('<!-- eslint-disable -->\n<dialog open>Saved</dialog>\n', 'case.html')).length).toBeGreaterThanOrEqual(2);
  });
});

describe('imports', () => {
  it("the icon package's index is a finding, an icon's own module passes", async () => {
    expect(await reported("import { Play } from '@phosphor-icons/react';\nexport { Play };\n")).toEqual(['no-restricted-imports']);
    expect(await reported("import { Play } from '@phosphor-icons/react/Play';\nexport { Play };\n")).toEqual([]);
  });
});

describe('one file read alone', () => {
  // scripts/lint reads the files it is given with a type program of those files and what they
  // import: each has the types it has in the page's whole type check, which finds no error.
  it.each(['src/shell/Bars.tsx', 'test/e2e/wall.test.ts'])('%s has its types', (file) => {
    const program = programOf([UI + file], typeCheck(UI));
    const errors = ts.getPreEmitDiagnostics(program, program.getSourceFile(UI + file));
    expect(errors.map((d) => ts.flattenDiagnosticMessageText(d.messageText, ' '))).toEqual([]);
    expect(program.getSourceFiles().filter((f) => f.fileName.startsWith(UI + 'src/')).length).toBeLessThan(60);
  });

  it("a file that imports nothing of the page's is read with none of the page's other files", () => {
    // the page's modules that declare window members for every file (the wall's test page among
    // them, with the wall it imports) join a file's program only where it names those members
    const own = (file) => programOf([UI + file], typeCheck(UI)).getSourceFiles()
      .map((f) => f.fileName.slice(UI.length)).filter((f) => !f.startsWith('node_modules/') && !f.startsWith('..'));
    expect(own('src/kit/FitText.tsx').sort()).toEqual(['src/kit/FitText.tsx', 'src/vite-env.d.ts']);
    expect(own('test/e2e/wall.test.ts')).toContain('test/wall/main.tsx');
  });
});

describe('exemptions', () => {
  // Each file a rule is off for is the piece that does the rule's job: with the rule on, it breaks
  // it (an exemption that excuses nothing is taken off the list).
  it('each still excuses something', async () => {
    const entries = [...EXEMPTIONS, ...E2E_EXEMPTIONS].flatMap(([files, rules]) => files.flatMap((file) => rules.map((rule) => [file, rule])));
    const on = new ESLint({
      cwd: UI,
      overrideConfig: entries.map(([file, rule]) => ({ files: [file], rules: { [rule]: rule === 'kit/waits' ? ['error', { patience: 15_000 }] : 'error' } })),
    });
    const results = await on.lintFiles([...new Set(entries.map(([file]) => file))]);
    const found = new Set(results.flatMap((r) => r.messages.map((m) => `${r.filePath.slice(UI.length)} ${m.ruleId}`)));
    const stale = entries.filter(([file, rule]) => !found.has(`${file} ${rule}`));
    expect(stale).toEqual([]);
  });
});
