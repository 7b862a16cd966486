// What the kit's rules ask of the type checker and of the syntax tree: the names a type is made
// of, where a name was declared, what a constant holds.
import { createRequire } from 'node:module';

// required, never imported as a module: see run.js
const ts = createRequire(import.meta.url)('typescript');

/** The parser's type services of a rule's file, or null when it was parsed without them. */
export function services(context) {
  const s = context.sourceCode.parserServices;
  return s && s.program ? s : null;
}

/** The checker's type of an ESTree node. */
export function typeOf(context, node) {
  const s = services(context);
  if (!s) return null;
  return s.program.getTypeChecker().getTypeAtLocation(s.esTreeNodeToTSNodeMap.get(node));
}

/** The names of the declared types a type is made of (through unions and intersections). */
export function typeNames(type) {
  const out = new Set();
  const walk = (t) => {
    if (!t) return;
    if (t.aliasSymbol) out.add(t.aliasSymbol.getName());
    if (t.isUnion?.() || t.isIntersection?.()) {
      for (const p of t.types) walk(p);
      return;
    }
    const sym = t.aliasSymbol ?? t.getSymbol?.();
    if (sym) out.add(sym.getName());
    const own = t.getSymbol?.();
    if (own) out.add(own.getName());
  };
  walk(type);
  return out;
}

/** The string values a type can only be (a literal or a union of literals), or null when it can be any string. */
export function stringValues(type) {
  if (!type) return null;
  const parts = type.isUnion?.() ? type.types : [type];
  const out = [];
  for (const p of parts) {
    if (p.isStringLiteral?.()) out.push(p.value);
    else if (p.flags & (ts.TypeFlags.Undefined | ts.TypeFlags.Null | ts.TypeFlags.BooleanLiteral | ts.TypeFlags.NumberLiteral)) continue;
    else return null;
  }
  return out;
}

/** Whether the type is (or may be) `any` or `unknown`. */
export function isLoose(type) {
  if (!type) return true;
  const parts = type.isUnion?.() ? type.types : [type];
  return parts.some((p) => p.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown));
}

/** Whether a type is a text's: string, a string literal or a union of them, or String. */
export function isStringType(type) {
  if (!type) return false;
  const parts = type.isUnion?.() ? type.types : [type];
  return parts.every((p) => (p.flags & ts.TypeFlags.StringLike) !== 0) || typeNames(type).has('String');
}

/** Whether a type is a generator's draw: a function that takes nothing and gives a number. */
export function isDraw(type) {
  const signatures = type?.getCallSignatures?.() ?? [];
  return signatures.length > 0 && signatures.every((sig) => sig.parameters.length === 0 && (sig.getReturnType().flags & (ts.TypeFlags.NumberLike | ts.TypeFlags.BigIntLike)) !== 0);
}

/**
 * Where the platform declares the member or function a node names: 'Interface.member' for one of
 * an interface of a default library or of Node's types ('DateConstructor.now', 'Process.pid'),
 * 'module.member' for a function of one of Node's modules ('crypto.randomInt'); null for the
 * project's own, or without types.
 */
export function platformMember(context, node) {
  const s = services(context);
  if (!s) return null;
  for (const d of declarationsOf(context, node)) {
    const file = d.getSourceFile();
    if (!s.program.isSourceFileDefaultLibrary(file) && !/[\\/]node_modules[\\/]@types[\\/]node[\\/]/.test(file.fileName)) continue;
    // (a module's functions stand in its block, whose module has the name)
    let owner = d.parent;
    if (owner && !owner.name && owner.parent?.name) owner = owner.parent;
    const name = d.name?.text;
    const ownerName = owner?.name?.text;
    if (name && ownerName) return `${ownerName.replace(/^node:/, '')}.${name}`;
  }
  return null;
}

/** The declarations of the symbol an identifier resolves to. */
export function declarationsOf(context, node) {
  const s = services(context);
  if (!s) return [];
  const checker = s.program.getTypeChecker();
  let sym = checker.getSymbolAtLocation(s.esTreeNodeToTSNodeMap.get(node));
  if (sym && sym.flags & ts.SymbolFlags.Alias) sym = checker.getAliasedSymbol(sym);
  return sym?.declarations ?? [];
}

/** Whether an identifier is the platform's own global of that name (declared in a default library, not shadowed). */
export function isPlatformGlobal(context, node) {
  const s = services(context);
  if (!s) {
    const scope = context.sourceCode.getScope(node);
    const ref = scope.references?.find((r) => r.identifier === node);
    return !ref?.resolved || ref.resolved.scope.type === 'global';
  }
  // declared by the platform's libraries (the DOM's, Node's types), never by the project's code
  const decls = declarationsOf(context, node);
  return decls.length > 0 && decls.every((d) => s.program.isSourceFileDefaultLibrary(d.getSourceFile()) || /[\\/]node_modules[\\/]/.test(d.getSourceFile().fileName));
}

/** The file (absolute path) an identifier's declaration sits in, or null. */
export function declaredIn(context, node) {
  const decls = declarationsOf(context, node);
  return decls.length ? decls[0].getSourceFile().fileName : null;
}

/** The property name a member expression or a property reads, when it is fixed. */
export function propName(node) {
  if (!node) return null;
  if (node.type === 'MemberExpression' || node.type === 'Property' || node.type === 'MethodDefinition' || node.type === 'PropertyDefinition') {
    const key = node.type === 'MemberExpression' ? node.property : node.key;
    if (!node.computed && key.type === 'Identifier') return key.name;
    return staticString(key);
  }
  return null;
}

/** The string a literal, a template without holes or a constant holds, or null. */
export function staticString(node, context) {
  if (!node) return null;
  if (node.type === 'Literal' && typeof node.value === 'string') return node.value;
  if (node.type === 'TemplateLiteral' && node.expressions.length === 0) return node.quasis[0].value.cooked;
  if (context) {
    const v = stringValues(typeOf(context, node));
    if (v && v.length === 1) return v[0];
  }
  return null;
}

/**
 * The number an expression always holds: literals, arithmetic of them, and constants declared
 * with such an initializer; null when it is not known before the program runs.
 */
export function staticNumber(node, context, seen = new Set()) {
  if (!node) return null;
  switch (node.type) {
    case 'Literal':
      return typeof node.value === 'number' ? node.value : null;
    case 'UnaryExpression': {
      const v = staticNumber(node.argument, context, seen);
      if (v === null) return null;
      return node.operator === '-' ? -v : node.operator === '+' ? v : null;
    }
    case 'BinaryExpression': {
      const a = staticNumber(node.left, context, seen);
      const b = staticNumber(node.right, context, seen);
      if (a === null || b === null) return null;
      switch (node.operator) {
        case '+': return a + b;
        case '-': return a - b;
        case '*': return a * b;
        case '/': return a / b;
        default: return null;
      }
    }
    case 'TSAsExpression':
    case 'TSSatisfiesExpression':
    case 'TSNonNullExpression':
      return staticNumber(node.expression, context, seen);
    case 'Identifier': {
      if (seen.has(node.name)) return null;
      seen.add(node.name);
      const init = constInit(context, node);
      return init ? staticNumber(init, context, seen) : null;
    }
    default:
      return null;
  }
}

/** The initializer of the `const` an identifier names (in the same file), or null. */
export function constInit(context, node) {
  const scope = context.sourceCode.getScope(node);
  let s = scope;
  while (s) {
    const v = s.set.get(node.name);
    if (v) {
      const def = v.defs[0];
      if (def && def.type === 'Variable' && def.parent.kind === 'const' && def.node.id.type === 'Identifier') return def.node.init;
      return null;
    }
    s = s.upper;
  }
  return null;
}
