// ESLint over the files named on the command line, as its command does it (`eslint --format json
// --no-warn-ignored [--config FILE] -- FILE...`), with one change: the files of the page's type
// check are read with a type program of those files and of what they import (with the check's
// own options, and the declarations that hold for every file of it), never of the whole page, so
// one file is read in seconds and the whole page once. scripts/lint runs it (scripts/lintkit/page.py).
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';

// TypeScript is one CommonJS file of some megabytes: required, it is compiled once; imported as a
// module, Node first reads the whole of it twice more for its format and its names.
const ts = createRequire(import.meta.url)('typescript');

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
 * What a module's global declarations (`declare global { … }`) give every file of the check: the
 * names it declares there, and the members it adds to the global interfaces (`Window`). Null
 * when it declares for others in another way (a `declare module`), which reaches every file.
 * `known` holds the interfaces the libraries declare.
 */
function globalNames(file, known) {
  const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest);
  const names = new Set();
  // a name spelt out; a computed or destructured one could be any, and reaches every file
  const add = (name) => {
    if (name && (ts.isIdentifier(name) || ts.isStringLiteralLike(name) || ts.isNumericLiteral(name))) names.add(name.text);
    else throw name;
  };
  try {
    for (const statement of source.statements) {
      if (!ts.isModuleDeclaration(statement)) continue;
      if (!(statement.flags & ts.NodeFlags.GlobalAugmentation)) return null;
      for (const declaration of statement.body?.statements ?? []) {
        if (ts.isVariableStatement(declaration)) {
          for (const d of declaration.declarationList.declarations) add(d.name);
          continue;
        }
        // an interface of the libraries' own (the window's) is changed by the members alone
        if (!(ts.isInterfaceDeclaration(declaration) && known.has(declaration.name.text))) add(declaration.name);
        for (const member of declaration.members ?? []) {
          if (!ts.isCallSignatureDeclaration(member) && !ts.isConstructSignatureDeclaration(member) && !ts.isIndexSignatureDeclaration(member)) add(member.name);
        }
      }
    }
  } catch {
    return null;
  }
  return names;
}

/** The names and the texts of the string literals written in `source` (a name may be asked for as `window['__x']`). */
function namesIn(source) {
  const names = new Set();
  const visit = (node) => {
    if (ts.isIdentifier(node) || ts.isPrivateIdentifier(node) || ts.isStringLiteralLike(node)) names.add(node.text);
    ts.forEachChild(node, visit);
  };
  visit(source);
  return names;
}

/**
 * The type program of `files` (absolute paths): they, what they import, the declaration files of
 * the check, and the check's modules that declare for all the others whose declarations they
 * name. A module's `declare global` changes nothing for a file whose program never names what
 * it declares, so the wall's test page, which declares its own window members, is not read with
 * each file of the page: the program of one file holds that file's own share of the page alone.
 */
export function programOf(files, check) {
  const declaring = check.fileNames.filter(
    (f) => f.endsWith('.d.ts') || /\bdeclare\s+(global|module)\b/.test(readFileSync(f, 'utf8')),
  );
  const roots = [...new Set([...files, ...declaring.filter((f) => f.endsWith('.d.ts'))])];
  // The documentation comments of the libraries' declarations are read only where they give a
  // type (a script's JSDoc): no rule reads them, and they are much of what a file's program reads.
  const host = ts.createCompilerHost(check.options);
  host.jsDocParsingMode = ts.JSDocParsingMode.ParseForTypeErrors;
  let program = ts.createProgram({ rootNames: roots, options: check.options, host });
  const known = new Set(program.getSourceFiles().filter((f) => program.isSourceFileDefaultLibrary(f))
    .flatMap((f) => f.statements.filter(ts.isInterfaceDeclaration).map((d) => d.name.text)));
  let pending = declaring.filter((f) => !f.endsWith('.d.ts')).map((f) => ({ file: path.resolve(f), names: globalNames(f, known) }));
  const read = new Map();
  for (;;) {
    const own = program.getSourceFiles().filter(
      (f) => !program.isSourceFileDefaultLibrary(f) && !program.isSourceFileFromExternalLibrary(f),
    );
    const inProgram = new Set(own.map((f) => path.resolve(f.fileName)));
    pending = pending.filter((d) => !inProgram.has(d.file));
    const named = new Set();
    for (const f of own) {
      if (!read.has(f)) read.set(f, namesIn(f));
      for (const n of read.get(f)) named.add(n);
    }
    const reached = pending.filter((d) => d.names === null || [...d.names].some((n) => named.has(n)));
    if (!reached.length) return program;
    roots.push(...reached.map((d) => d.file));
    // a new array: the program keeps the one it is given
    program = ts.createProgram({ rootNames: [...roots], options: check.options, host, oldProgram: program });
  }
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
