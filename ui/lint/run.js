// ESLint over the files named on the command line, as its command does it (`eslint --format json
// --no-warn-ignored [--config FILE] -- FILE...`), with one change: the files of the page's type
// check are read with a type program of those files and of what they import (with the check's
// own options, and the declarations that hold for every file of it), never of the whole page, so
// one file is read in seconds and the whole page once. scripts/lint runs it (scripts/lintkit/page.py).
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import ts from 'typescript';

/** The page's type check: its options and its files. */
export function typeCheck(cwd) {
  const config = path.join(cwd, 'tsconfig.json');
  if (!existsSync(config)) return null;
  const failed = [];
  const parsed = ts.getParsedCommandLineOfConfigFile(config, {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (d) => failed.push(ts.flattenDiagnosticMessageText(d.messageText, '\n')),
  });
  if (!parsed || failed.length) throw new Error(`${config}: ${failed.join('; ')}`);
  return parsed;
}

/**
 * The type program of `files` (absolute paths): they, what they import, and the files of the check
 * that declare for all the others (a declaration file, a `declare global` or `declare module`).
 */
export function programOf(files, check) {
  const everyone = check.fileNames.filter(
    (f) => f.endsWith('.d.ts') || /\bdeclare\s+(global|module)\b/.test(readFileSync(f, 'utf8')),
  );
  return ts.createProgram({ rootNames: [...new Set([...files, ...everyone])], options: check.options });
}

async function main(argv) {
  const at = argv.indexOf('--config');
  const config = at >= 0 ? argv[at + 1] : undefined;
  const files = argv.slice(argv.indexOf('--') + 1);
  const cwd = process.cwd();
  const options = { cwd, warnIgnored: false, ...(config ? { overrideConfigFile: config } : {}) };
  const check = config ? null : typeCheck(cwd);
  if (check) {
    const inCheck = new Set(check.fileNames.map((f) => path.resolve(f)));
    const typed = files.map((f) => path.resolve(cwd, f)).filter((f) => inCheck.has(f));
    if (typed.length) {
      const program = programOf(typed, check);
      const inProgram = new Set(typed);
      options.overrideConfig = [{
        // (matched by the path itself: a name may hold a glob's characters)
        files: [(file) => inProgram.has(path.resolve(file))],
        languageOptions: { parserOptions: { programs: [program], projectService: false, project: false } },
      }];
    }
  }
  const eslint = new ESLint(options);
  const results = await eslint.lintFiles(files);
  process.stdout.write(JSON.stringify(results));
  return results.some((r) => r.errorCount || r.fatalErrorCount || r.warningCount) ? 1 : 0;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).then(
    (status) => { process.exitCode = status; },
    (error) => { process.stderr.write(`${error?.stack ?? error}\n`); process.exitCode = 2; },
  );
}
