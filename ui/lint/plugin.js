// The kit's rules, read on the syntax tree with the type checker's help. Each rule names the one
// piece that does its job; eslint.config.js says where each rule holds (outside that piece).
import { basename, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { programAt, walked } from './commands.js';
import { GRAPH_OPTIONS, RUN_SOURCES, graphsInText, graphsInWords, unseededGenerator } from './seeded.js';
import {
  constInit,
  declaredIn,
  isDraw,
  isLoose,
  isPlatformGlobal,
  isStringType,
  platformMember,
  propName,
  services,
  staticNumber,
  staticString,
  stringValues,
  typeNames,
  typeOf,
} from './types.js';

/** The expression under wrappers that change no value (`x!`, `x as T`, `(x)`, `a?.b`). */
function bare(node) {
  while (node && ['TSNonNullExpression', 'TSAsExpression', 'TSSatisfiesExpression', 'TSTypeAssertion', 'ChainExpression'].includes(node.type)) node = node.expression;
  return node;
}

function rule(description, message, create, schema = []) {
  return { meta: { type: 'problem', docs: { description }, schema, messages: { instead: message } }, create };
}

const WINDOW_GLOBALS = new Set(['window', 'self', 'globalThis', 'top', 'parent', 'frames', 'document']);

/**
 * The expressions whose value is never the window or a document, whatever their types: a function,
 * a literal, an object, array, template or element made here, arithmetic and comparisons. The
 * checker is not asked their types (a function's is its whole body's).
 */
const NEVER_WINDOW = new Set([
  'ArrowFunctionExpression', 'FunctionExpression', 'ClassExpression', 'Literal', 'TemplateLiteral',
  'ObjectExpression', 'ArrayExpression', 'JSXElement', 'JSXFragment', 'BinaryExpression', 'UnaryExpression',
  'UpdateExpression',
]);

/** Whether an expression is the window, the document, the document's body or root, in any spelling. */
function isWindowish(context, node, depth = 0) {
  node = bare(node);
  if (!node || depth > 4 || NEVER_WINDOW.has(node.type)) return false;
  if (node.type === 'Identifier') {
    if (WINDOW_GLOBALS.has(node.name) && isPlatformGlobal(context, node)) return true;
    const init = constInit(context, node);
    if (init && isWindowish(context, init, depth + 1)) return true;
  }
  if (node.type === 'MemberExpression') {
    const p = propName(node);
    if (p === 'ownerDocument' || p === 'defaultView') return true;
    if ((p === 'body' || p === 'documentElement' || p === 'document' || p === 'window') && isWindowish(context, node.object, depth + 1)) return true;
    if ((p === 'body' || p === 'documentElement') && typeNames(typeOf(context, node.object)).has('Document')) return true;
  }
  // an element's root: the document it is in (or a shadow root, which the page does not make)
  if (node.type === 'CallExpression' && bare(node.callee).type === 'MemberExpression' && platformMember(context, bare(node.callee).property) === 'Node.getRootNode') return true;
  if (node.type === 'LogicalExpression' || node.type === 'ConditionalExpression') {
    const parts = node.type === 'LogicalExpression' ? [node.left, node.right] : [node.consequent, node.alternate];
    if (parts.some((p) => isWindowish(context, p, depth + 1))) return true;
  }
  const names = typeNames(typeOf(context, node));
  return names.has('Window') || names.has('Document') || names.has('globalThis');
}

// ---- listeners -------------------------------------------------------------------------------

const INPUT_EVENT = /^(?:key(?:down|up|press)|pointer\w+|mouse\w+|click|dblclick|auxclick|contextmenu|touch\w+|wheel|focusin|focusout|beforeinput|input)$/;

/** Whether the event named by `node` may be one of the user's input events (unknown names may). */
function mayBeInput(context, node) {
  if (!node) return true;
  const s = staticString(node, context);
  if (s !== null) return INPUT_EVENT.test(s);
  const v = stringValues(typeOf(context, node));
  return v === null || v.some((e) => INPUT_EVENT.test(e));
}

const listeners = rule(
  'the window, the document and its body are listened to for input through the kit alone',
  'listen through useWindowListener (kit/listen.ts), which adds its listener once',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      MemberExpression(node) {
        const p = propName(node);
        if (p !== 'addEventListener' || !isWindowish(context, node.object)) return;
        const call = node.parent.type === 'ChainExpression' ? node.parent.parent : node.parent;
        if (call.type === 'UnaryExpression' && call.operator === 'typeof') return;
        if (call.type === 'CallExpression' && bare(call.callee) === node && !mayBeInput(context, call.arguments[0])) return;
        report(node);
      },
      'CallExpression > Identifier.callee[name="addEventListener"]'(node) {
        if (isPlatformGlobal(context, node) && mayBeInput(context, node.parent.arguments[0])) report(node);
      },
      'Identifier[name="addEventListener"]'(node) {
        // the method kept under another name: `const add = addEventListener`, `f(addEventListener)`
        const parent = node.parent;
        if (parent.type === 'CallExpression' && parent.callee === node) return;
        if (parent.type === 'MemberExpression' && parent.property === node) return;
        if (parent.type === 'Property' && parent.key === node) return;
        if (parent.type.startsWith('TS') || parent.type === 'ImportSpecifier' || parent.type === 'MethodDefinition') return;
        if (isPlatformGlobal(context, node)) report(node);
      },
      AssignmentExpression(node) {
        const left = bare(node.left);
        if (left.type !== 'MemberExpression') return;
        const p = propName(left);
        if (p && /^on[a-z]+$/.test(p) && INPUT_EVENT.test(p.slice(2)) && isWindowish(context, left.object)) report(left);
      },
      'VariableDeclarator > ObjectPattern.id'(node) {
        if (!isWindowish(context, node.parent.init)) return;
        for (const prop of node.properties) {
          const p = prop.type === 'Property' ? propName(prop) : null;
          if (p === 'addEventListener' || (p && /^on[a-z]+$/.test(p) && INPUT_EVENT.test(p.slice(2)))) report(prop);
        }
      },
      CallExpression(node) {
        // the window handed to a helper that listens on whatever it is given
        const callee = bare(node.callee);
        if (callee.type === 'MemberExpression' && ['addEventListener', 'removeEventListener', 'contains', 'getComputedStyle', 'bind', 'call', 'apply'].includes(propName(callee))) return;
        if (callee.type === 'Identifier' && callee.name === 'getComputedStyle') return;
        // Object.assign(window, { onkeydown })
        if (callee.type === 'MemberExpression' && propName(callee) === 'assign' && isWindowish(context, node.arguments[0])) {
          for (const a of node.arguments.slice(1)) {
            if (a.type !== 'ObjectExpression') continue;
            for (const prop of a.properties) {
              const p = prop.type === 'Property' ? propName(prop) : null;
              if (p && /^on[a-z]+$/.test(p) && INPUT_EVENT.test(p.slice(2))) report(prop);
            }
          }
          return;
        }
        const s = context.sourceCode.parserServices;
        if (!s?.program) return;
        const checker = s.program.getTypeChecker();
        const tsCall = s.esTreeNodeToTSNodeMap.get(node);
        node.arguments.forEach((arg, i) => {
          if (arg.type === 'SpreadElement' || !isWindowish(context, arg)) return;
          const sig = checker.getResolvedSignature(tsCall);
          const param = sig?.getParameters()[Math.min(i, (sig?.getParameters().length ?? 1) - 1)];
          if (!param) return;
          const t = checker.getTypeOfSymbolAtLocation(param, tsCall);
          const names = typeNames(t);
          if (isLoose(t) || names.has('EventTarget') || t.isTypeParameter?.() || names.has('Object')) report(arg);
        });
      },
    };
  },
);

// ---- layers -----------------------------------------------------------------------------------

const LAYER_ROLES = new Set(['dialog', 'alertdialog', 'menu', 'listbox']);
const LAYER_ATTRS = new Set(['aria-modal', 'popover', 'popovertarget', 'popoverTarget']);

function inKit(file) {
  return /[\\/]src[\\/]kit[\\/]/.test(file ?? '');
}

/** Whether a JSX element is one of the kit's components. */
function isKitElement(context, opening) {
  const name = opening.name;
  const id = name.type === 'JSXMemberExpression' ? name.object : name;
  if (id.type !== 'JSXIdentifier' || !/^[A-Z]/.test(id.name)) return false;
  return inKit(declaredIn(context, id));
}

/** Whether an expression reads what the kit made (a menu's role handed to a wrapper, say). */
function kitMade(context, node) {
  node = bare(node);
  if (node?.type === 'MemberExpression' && !node.computed) return inKit(declaredIn(context, node.property));
  return false;
}

/** Whether the values an expression may hold include a layer's role (an unknown string may). */
function mayBeLayerRole(context, node) {
  if (!node) return false;
  const s = staticString(node, context);
  if (s !== null) return isLayerRole(s);
  const v = stringValues(typeOf(context, node));
  return v === null || v.some(isLayerRole);
}

/** Whether a role attribute's text names a layer's role among its roles ("dialog region" is a dialog). */
function isLayerRole(text) {
  return text.split(/\s+/).some((r) => LAYER_ROLES.has(r));
}

/** Whether a piece of markup makes a layer: a <dialog>, a layer's role, aria-modal or a popover. */
const MARKUP_CALLS = new Set(['insertAdjacentHTML', 'write', 'writeln', 'createContextualFragment', 'parseFromString', 'setHTMLUnsafe', 'parseHTMLUnsafe']);
const LAYER_MARKUP = /<dialog\b|\brole\s*=\s*["']?[^"'>]*\b(?:dialog|alertdialog|menu|listbox)\b|\baria-modal\b|\bpopover\b/i;

/** The text a literal, a template or a concatenation holds (its holes left out), or null. */
function markupText(node) {
  node = bare(node);
  if (!node) return null;
  if (node.type === 'Literal' && typeof node.value === 'string') return node.value;
  if (node.type === 'TemplateLiteral') return node.quasis.map((q) => q.value.cooked ?? '').join(' ');
  if (node.type === 'BinaryExpression' && node.operator === '+') return `${markupText(node.left) ?? ''} ${markupText(node.right) ?? ''}`;
  return null;
}

/** Whether a function closes on a press outside something (`!box.contains(e.target)`) and on Escape: a layer by hand. */
function closesLikeALayer(fn) {
  let outside = false;
  let escape = false;
  const visit = (n) => {
    if (!n || typeof n.type !== 'string') return;
    if (n.type === 'UnaryExpression' && n.operator === '!') {
      const c = bare(n.argument);
      if (c?.type === 'CallExpression' && bare(c.callee).type === 'MemberExpression' && propName(bare(c.callee)) === 'contains') {
        const a = bare(c.arguments[0]);
        if (a?.type === 'MemberExpression' && ['target', 'relatedTarget', 'composedPath'].includes(propName(a))) outside = true;
      }
    }
    if (n.type === 'Literal' && (n.value === 'Escape' || n.value === 'Esc')) escape = true;
    for (const key of Object.keys(n)) {
      if (key === 'parent') continue;
      const v = n[key];
      if (Array.isArray(v)) v.forEach(visit);
      else if (v && typeof v === 'object' && typeof v.type === 'string') visit(v);
    }
  };
  visit(fn.body);
  return outside && escape;
}

function attrValue(attr) {
  if (!attr.value) return null;
  return attr.value.type === 'JSXExpressionContainer' ? attr.value.expression : attr.value;
}

const layers = rule(
  'layers over the page (dialogs, menus, lists, popovers) are made by the kit alone',
  "make the layer with the kit (Dialog, kit/menu.ts, kit/layers.ts), which decides Escape, Tab, presses and the focus's return",
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    const s = context.sourceCode.parserServices;
    const propType = (type, name) => {
      if (!type || !s?.program) return undefined;
      const p = type.getProperty(name);
      return p ? s.program.getTypeChecker().getTypeOfSymbol(p) : undefined;
    };
    return {
      JSXAttribute(node) {
        const name = node.name.type === 'JSXIdentifier' ? node.name.name : null;
        const opening = node.parent;
        if (name === 'role' && mayBeLayerRole(context, attrValue(node)) && !isKitElement(context, opening) && !kitMade(context, attrValue(node))) report(node);
        if (LAYER_ATTRS.has(name) && !isKitElement(context, opening)) report(node);
      },
      JSXSpreadAttribute(node) {
        if (isKitElement(context, node.parent) || !s?.program) return;
        const t = typeOf(context, node.argument);
        // props the kit made (a menu's, a popover's, a modal panel's) or passed through from the
        // platform's own attribute types; anything else that can carry a layer's role or mark
        for (const name of ['role', ...LAYER_ATTRS]) {
          const prop = t?.getProperty(name);
          if (!prop) continue;
          const from = prop.declarations?.[0]?.getSourceFile().fileName ?? '';
          // the platform's attribute types, passed through: whoever sets them is read where they do
          if (inKit(from) || /[\\/]node_modules[\\/]/.test(from)) continue;
          if (name !== 'role') return report(node);
          const v = stringValues(s.program.getTypeChecker().getTypeOfSymbol(prop));
          if (v === null || v.some((r) => LAYER_ROLES.has(r))) return report(node);
        }
      },
      JSXOpeningElement(node) {
        if (node.name.type === 'JSXIdentifier' && node.name.name === 'dialog') report(node);
      },
      // a panel that closes on a press outside it and on Escape is a layer, role or none
      'FunctionDeclaration, FunctionExpression, ArrowFunctionExpression'(node) {
        const outer = context.sourceCode.getAncestors(node).some((a) => ['FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression'].includes(a.type));
        if (!outer && closesLikeALayer(node)) report(node);
      },
      CallExpression(node) {
        const callee = bare(node.callee);
        const p = callee.type === 'MemberExpression' ? propName(callee) : callee.type === 'Identifier' ? callee.name : null;
        if (p === 'showModal' || p === 'showPopover' || p === 'togglePopover') return report(node);
        if (p === 'createPortal' || p === 'createRoot') {
          const id = callee.type === 'MemberExpression' ? callee.property : callee;
          if (/react-dom/.test(declaredIn(context, id) ?? '')) return report(node);
        }
        if (p === 'createElement' && staticString(node.arguments[0], context) === 'dialog') return report(node);
        // React's createElement and cloneElement, with a layer's role or mark in their props,
        // written in or through a constant
        if (p === 'createElement' || p === 'cloneElement') {
          let props = bare(node.arguments[1]);
          if (props?.type === 'Identifier') props = bare(constInit(context, props));
          for (const prop of props?.type === 'ObjectExpression' ? props.properties : []) {
            const name = prop.type === 'Property' ? propName(prop) : null;
            if ((name === 'role' && mayBeLayerRole(context, prop.value)) || LAYER_ATTRS.has(name) || name === 'aria-modal' || name === 'open') return report(node);
          }
        }
        // an element's role or mark set with others at once (Object.assign(el, { role: 'dialog' }))
        const assigned = assignedProps(node);
        for (const prop of assigned?.props ?? []) {
          const name = propName(prop);
          if ((name === 'role' && mayBeLayerRole(context, prop.value)) || name === 'popover' || name === 'ariaModal') return report(prop);
        }
        // markup written in: insertAdjacentHTML, document.write, a parser's or setHTMLUnsafe's text
        if (MARKUP_CALLS.has(p) && node.arguments.some((a) => LAYER_MARKUP.test(markupText(a) ?? ''))) return report(node);
        if (p === 'setAttribute' || p === 'toggleAttribute' || p === 'setAttributeNS') {
          const at = p === 'setAttributeNS' ? 1 : 0;
          const attr = staticString(node.arguments[at], context);
          if (attr === null) return;
          if (attr === 'role' && mayBeLayerRole(context, node.arguments[at + 1])) report(node);
          if (LAYER_ATTRS.has(attr)) report(node);
        }
      },
      AssignmentExpression(node) {
        const left = bare(node.left);
        if (left.type !== 'MemberExpression') return;
        const p = propName(left);
        if (p === 'role' && mayBeLayerRole(context, node.right)) report(left);
        if (p === 'popover' || p === 'ariaModal') report(left);
        if ((p === 'innerHTML' || p === 'outerHTML') && LAYER_MARKUP.test(markupText(node.right) ?? '')) report(left);
      },
    };
  },
);

// ---- busy -------------------------------------------------------------------------------------

const CONTROLS = new Set(['button', 'select', 'input', 'textarea', 'fieldset', 'option', 'optgroup']);
const CONTROL_TYPES = ['HTMLButtonElement', 'HTMLSelectElement', 'HTMLInputElement', 'HTMLTextAreaElement', 'HTMLFieldSetElement', 'HTMLOptionElement', 'HTMLOptGroupElement'];

function isControlType(type) {
  const names = typeNames(type);
  return CONTROL_TYPES.some((n) => names.has(n)) || names.has('HTMLElement') || names.has('Element');
}

/** An Object.assign call's target and the properties it sets there, written in its sources' object literals; null for any other call. */
function assignedProps(call) {
  const callee = bare(call.callee);
  if (callee.type !== 'MemberExpression' || propName(callee) !== 'assign' || call.arguments.length < 2) return null;
  const object = bare(callee.object);
  if (object.type !== 'Identifier' || object.name !== 'Object') return null;
  const props = call.arguments.slice(1).flatMap((from) => (bare(from).type === 'ObjectExpression' ? bare(from).properties : []));
  return { target: call.arguments[0], props: props.filter((prop) => prop.type === 'Property') };
}

/** Whether a style property set to `value` may hide its box (display: none, visibility: hidden or collapse). */
function mayHide(context, prop, value) {
  const hides = prop === 'display' ? /^none$/ : prop === 'visibility' ? /^(?:hidden|collapse)$/ : null;
  if (!hides) return false;
  const fixed = staticString(value, context);
  if (fixed !== null) return hides.test(fixed.trim());
  const v = stringValues(typeOf(context, value));
  return v === null || v.some((x) => hides.test(x.trim()));
}

const HIDING_TEXT = /(?:^|;)\s*(?:display\s*:\s*none|visibility\s*:\s*(?:hidden|collapse))\s*(?:;|!|$)/;

/** Whether a style's text (cssText, a style attribute) hides its box: in a constant, or in a template's own words. */
function hidesInText(context, node) {
  node = bare(node);
  const s = staticString(node, context);
  if (s !== null) return HIDING_TEXT.test(s);
  return node?.type === 'TemplateLiteral' && node.quasis.some((q) => HIDING_TEXT.test(q.value.cooked ?? ''));
}

/** Whether an expression is a control's style (`button.style`). */
function isControlStyle(context, node) {
  node = bare(node);
  return node?.type === 'MemberExpression' && propName(node) === 'style' && isControlType(typeOf(context, node.object));
}

const busy = rule(
  'controls are never disabled outside the kit: a disabled control drops the focus to the page',
  'give the control the busy state of a kit control (busyControl in kit/busy.ts), which keeps the focus and takes no second press',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    const s = context.sourceCode.parserServices;
    const intrinsicControl = (opening) => opening.name.type === 'JSXIdentifier' && CONTROLS.has(opening.name.name);
    return {
      JSXAttribute(node) {
        const name = node.name.type === 'JSXIdentifier' ? node.name.name : null;
        if (name === 'disabled' && intrinsicControl(node.parent)) report(node);
        // hidden on a control, or inert on anything, that changes while the page runs: it drops the
        // focus of the control that held it, as disabled does (always hidden, it never held it)
        const changes = node.value?.type === 'JSXExpressionContainer' && !(bare(node.value.expression).type === 'Literal');
        if (changes && ((name === 'hidden' && intrinsicControl(node.parent)) || name === 'inert')) report(node);
        // a control's style that may hide it while the page runs (display: none, visibility: hidden)
        const style = name === 'style' && intrinsicControl(node.parent) && node.value?.type === 'JSXExpressionContainer' ? bare(node.value.expression) : null;
        for (const prop of style?.type === 'ObjectExpression' ? style.properties : []) {
          if (prop.type === 'Property' && bare(prop.value).type !== 'Literal' && mayHide(context, propName(prop), prop.value)) report(prop);
        }
      },
      JSXSpreadAttribute(node) {
        if (!intrinsicControl(node.parent) || !s?.program) return;
        const t = typeOf(context, node.argument);
        if (t?.getProperty('disabled')) report(node);
      },
      AssignmentExpression(node) {
        const left = bare(node.left);
        if (left.type === 'MemberExpression' && ['disabled', 'hidden'].includes(propName(left)) && isControlType(typeOf(context, left.object))) report(left);
        if (left.type === 'MemberExpression' && propName(left) === 'inert') report(left);
        // control.style.display = 'none'
        const owner = left.type === 'MemberExpression' ? bare(left.object) : null;
        if (owner?.type === 'MemberExpression' && propName(owner) === 'style' && isControlType(typeOf(context, owner.object)) && mayHide(context, propName(left), node.right)) report(left);
        // control.style.cssText = 'display: none'
        if (isControlStyle(context, owner) && propName(left) === 'cssText' && hidesInText(context, node.right)) report(left);
      },
      CallExpression(node) {
        const callee = bare(node.callee);
        // a control made with its props by hand (createElement('button', { disabled }))
        const made = callee.type === 'Identifier' ? callee.name : callee.type === 'MemberExpression' ? propName(callee) : null;
        if (made === 'createElement' && CONTROLS.has(staticString(node.arguments[0], context) ?? '')) {
          const props = bare(node.arguments[1]);
          for (const prop of props?.type === 'ObjectExpression' ? props.properties : []) {
            if (prop.type === 'Property' && ['disabled', 'hidden', 'inert'].includes(propName(prop)) && bare(prop.value).type !== 'Literal') report(prop);
          }
          return;
        }
        if (callee.type !== 'MemberExpression') return;
        const p = propName(callee);
        // a control's state set with others at once (Object.assign(button, { disabled: true }))
        const assigned = assignedProps(node);
        if (assigned && isControlStyle(context, assigned.target)) {
          // Object.assign(button.style, { display: 'none' })
          for (const prop of assigned.props) if (mayHide(context, propName(prop), prop.value)) report(prop);
          return;
        }
        if (assigned) {
          const control = isControlType(typeOf(context, assigned.target));
          for (const prop of assigned.props) {
            const key = propName(prop);
            if (key === 'inert' || (control && (key === 'disabled' || key === 'hidden'))) report(prop);
          }
          return;
        }
        const at = p === 'setAttributeNS' ? 1 : 0;
        const attr = (p === 'setAttribute' || p === 'toggleAttribute' || p === 'setAttributeNS') ? staticString(node.arguments[at], context) : null;
        if (attr === 'disabled' || attr === 'inert' || (attr === 'hidden' && isControlType(typeOf(context, callee.object)))) report(node);
        // a control hidden through its style's text or a property set by name
        if (attr === 'style' && isControlType(typeOf(context, callee.object)) && hidesInText(context, node.arguments[1])) report(node);
        if (p === 'setProperty' && isControlStyle(context, callee.object)) {
          const name = staticString(node.arguments[0], context);
          if (name !== null && mayHide(context, name.trim(), node.arguments[1])) report(node);
        }
      },
    };
  },
);

// ---- the fader ----------------------------------------------------------------------------------

const UPRIGHT = /^\s*(?:vertical|sideways)|slider-vertical/;

/** Whether a style value may turn a box upright (a known value that does, or an unknown one). */
function mayBeUpright(context, node, unknownIs) {
  const s = staticString(node, context);
  if (s !== null) return UPRIGHT.test(s);
  const v = stringValues(typeOf(context, node));
  return v === null ? unknownIs : v.some((x) => UPRIGHT.test(x));
}

const UPRIGHT_PROPS = new Set(['writingMode', 'writing-mode', 'WebkitWritingMode', 'appearance', 'WebkitAppearance', 'MozAppearance']);

const fader = rule(
  'an upright slider is the mixer\'s Fader alone: WebKitGTK draws an upright range level across',
  'use the mixer\'s Fader (screens/audio/mixer/Fader.tsx), which draws an upright range in every engine',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      JSXAttribute(node) {
        if (node.name.type === 'JSXIdentifier' && node.name.name === 'orient') report(node);
      },
      Property(node) {
        const p = propName(node);
        if (p && UPRIGHT_PROPS.has(p) && node.value && mayBeUpright(context, node.value, false)) report(node);
      },
      AssignmentExpression(node) {
        const left = bare(node.left);
        if (left.type !== 'MemberExpression') return;
        const p = propName(left);
        if (p && UPRIGHT_PROPS.has(p) && mayBeUpright(context, node.right, p.toLowerCase().includes('writing'))) report(left);
      },
      CallExpression(node) {
        const callee = bare(node.callee);
        if (callee.type !== 'MemberExpression') return;
        const p = propName(callee);
        if (p === 'setProperty' || p === 'setAttribute') {
          const name = staticString(node.arguments[0], context);
          if (p === 'setAttribute' && name === 'orient') return report(node);
          if (name && UPRIGHT_PROPS.has(name) && mayBeUpright(context, node.arguments[1], name === 'writing-mode')) report(node);
          if (p === 'setAttribute' && name === 'style' && mayBeUprightText(context, node.arguments[1])) report(node);
        }
      },
      TemplateLiteral(node) {
        if (node.quasis.some((q) => /writing-mode\s*:\s*(?:vertical|sideways)|slider-vertical/.test(q.value.cooked ?? ''))) report(node);
      },
      Literal(node) {
        if (typeof node.value === 'string' && /writing-mode\s*:\s*(?:vertical|sideways)|slider-vertical/.test(node.value) && node.parent.type !== 'Property') report(node);
      },
    };
  },
);

function mayBeUprightText(context, node) {
  const s = staticString(node, context);
  return s !== null && /writing-mode\s*:\s*(?:vertical|sideways)/.test(s);
}

// ---- names ------------------------------------------------------------------------------------

const CUT_PROPS = new Set(['textOverflow', 'text-overflow', 'WebkitLineClamp', '-webkit-line-clamp', 'lineClamp', 'line-clamp']);
const ELLIPSIS = /…|\.\.\.$|^\.\.\./;
const CUTTERS = new Set(['slice', 'substring', 'substr', 'at']);

/** Whether an expression holds a piece of a text cut by position (`s.slice(0, n)`, `s.substring(…)`). */
function isCutText(context, node) {
  node = bare(node);
  if (!node) return false;
  if (node.type === 'CallExpression') {
    const callee = bare(node.callee);
    if (callee.type === 'MemberExpression' && CUTTERS.has(propName(callee))) {
      const t = typeOf(context, callee.object);
      return !t || typeNames(t).size === 0 || isStringType(t);
    }
    if (callee.type === 'MemberExpression' && ['trim', 'trimEnd', 'concat'].includes(propName(callee))) return isCutText(context, callee.object);
    // a text's characters cut as an array and joined again: [...name].slice(0, n).join('')
    if (callee.type === 'MemberExpression' && propName(callee) === 'join') {
      const cut = bare(callee.object);
      const cutCallee = cut?.type === 'CallExpression' ? bare(cut.callee) : null;
      if (cutCallee?.type === 'MemberExpression' && CUTTERS.has(propName(cutCallee)) && isCharacters(context, cutCallee.object)) return true;
    }
  }
  if (node.type === 'Identifier') {
    const init = constInit(context, node);
    return init ? isCutText(context, init) : false;
  }
  if (node.type === 'BinaryExpression' && node.operator === '+') return isCutText(context, node.left) || isCutText(context, node.right);
  return false;
}

/** Whether an expression is a text's characters as an array: `[...name]`, `Array.from(name)`. */
function isCharacters(context, node) {
  node = bare(node);
  if (node?.type === 'Identifier') node = bare(constInit(context, node));
  if (node?.type === 'ArrayExpression') return node.elements.length === 1 && node.elements[0]?.type === 'SpreadElement' && isStringType(typeOf(context, node.elements[0].argument));
  const callee = node?.type === 'CallExpression' ? bare(node.callee) : null;
  return callee?.type === 'MemberExpression' && propName(callee) === 'from' && bare(callee.object).type === 'Identifier' && bare(callee.object).name === 'Array' && isStringType(typeOf(context, node.arguments[0]));
}

function isEllipsis(context, node) {
  node = bare(node);
  const s = staticString(node, context);
  if (s !== null) return ELLIPSIS.test(s);
  if (node?.type === 'TemplateLiteral') return node.quasis.some((q) => ELLIPSIS.test(q.value.cooked ?? ''));
  if (node?.type === 'BinaryExpression' && node.operator === '+') return isEllipsis(context, node.left) || isEllipsis(context, node.right);
  return false;
}

/** Whether a canvas text may be a name: anything but literals, numbers and texts made of numbers. */
function mayBeName(context, node) {
  node = bare(node);
  if (!node) return false;
  const t = typeOf(context, node);
  if (stringValues(t) !== null) return false;
  if (t && t.flags & (8 | 256)) return false; // number, number literal
  if (node.type === 'TemplateLiteral') return node.expressions.some((e) => mayBeName(context, e));
  if (node.type === 'ConditionalExpression') return mayBeName(context, node.consequent) || mayBeName(context, node.alternate);
  if (node.type === 'BinaryExpression' && node.operator === '+') return mayBeName(context, node.left) || mayBeName(context, node.right);
  if (node.type === 'CallExpression') {
    const callee = bare(node.callee);
    const p = callee.type === 'MemberExpression' ? propName(callee) : null;
    if ((p === 'toFixed' || p === 'toString' || p === 'toPrecision') && !mayBeName(context, callee.object)) return false;
    if (callee.type === 'Identifier' && callee.name === 'String' && node.arguments.length === 1) return mayBeName(context, node.arguments[0]);
  }
  return true;
}

const names = rule(
  'a text gives way on its line through FitText (or drawFitText on a canvas) alone',
  'show the text with FitText (kit/FitText.tsx), or drawFitText (kit/textFit.ts) on a canvas, which cut a name at its logical end in its own direction',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      Property(node) {
        const p = propName(node);
        if (p && CUT_PROPS.has(p) && node.parent.type === 'ObjectExpression') report(node);
      },
      AssignmentExpression(node) {
        const left = bare(node.left);
        if (left.type === 'MemberExpression' && CUT_PROPS.has(propName(left) ?? '')) report(left);
      },
      CallExpression(node) {
        const callee = bare(node.callee);
        if (callee.type !== 'MemberExpression') return;
        const p = propName(callee);
        if (p === 'setProperty' && CUT_PROPS.has(staticString(node.arguments[0], context) ?? '')) return report(node);
        // an ellipsis put after a cut text by concat or padEnd, or put in by a pattern that cuts it
        if ((p === 'concat' || p === 'padEnd') && isCutText(context, callee.object) && node.arguments.some((a) => isEllipsis(context, a))) return report(node);
        if ((p === 'replace' || p === 'replaceAll') && bare(node.arguments[0])?.regex && isEllipsis(context, node.arguments[1]) && isStringType(typeOf(context, callee.object))) return report(node);
        if (p === 'fillText' || p === 'strokeText') {
          const names = typeNames(typeOf(context, callee.object));
          if ((names.has('CanvasRenderingContext2D') || names.has('OffscreenCanvasRenderingContext2D')) && mayBeName(context, node.arguments[0])) report(node);
        }
      },
      BinaryExpression(node) {
        if (node.operator !== '+' || node.parent.type === 'BinaryExpression') return;
        const parts = [];
        const flat = (n) => (n.type === 'BinaryExpression' && n.operator === '+' ? (flat(n.left), flat(n.right)) : parts.push(n));
        flat(node);
        if (parts.some((x) => isEllipsis(context, x)) && parts.some((x) => isCutText(context, x))) report(node);
      },
      TemplateLiteral(node) {
        if (node.quasis.some((q) => ELLIPSIS.test(q.value.cooked ?? '')) && node.expressions.some((e) => isCutText(context, e))) report(node);
      },
      Literal(node) {
        if (typeof node.value === 'string' && /text-overflow\s*:|line-clamp\s*:/.test(node.value)) report(node);
      },
    };
  },
);

// ---- the backend --------------------------------------------------------------------------------

const NETWORK_GLOBALS = new Set(['fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'Worker', 'SharedWorker']);
const ADDRESS_ATTRS = new Set(['src', 'srcSet', 'poster', 'data', 'href', 'action', 'formAction']);
const ADDRESSED = new Set(['img', 'video', 'audio', 'source', 'track', 'iframe', 'embed', 'object', 'script', 'link', 'image', 'input', 'a', 'area', 'form', 'button']);
const ADDRESS_PROPS = new Set(['src', 'srcset', 'poster', 'data', 'href']);
const BRAND = 'BackendUrl';
/** The page's own blobs and bundled files: no backend behind them. */
const LOCAL = new Set(['ObjectUrl', 'BundledUrl']);
const NEAR = /^(?:https?:|wss?:)?\/\/(?:127\.|localhost|\[::1\])|^\/api\b|^(?:https?|wss?):\/\//;
const LOOPBACK = /^(?:https?:|wss?:)?\/\/(?:127\.|localhost|\[::1\])|^\/api\b/;

/** Whether an address came from the backend's module (its branded type), or is a fixed one that reaches no backend. */
function addressAllowed(context, node, navigation = false) {
  node = bare(node);
  if (!node) return true;
  const fixed = staticString(node);
  // (a link the user follows to a fixed page elsewhere reaches no backend of ours)
  if (fixed !== null) return navigation ? !LOOPBACK.test(fixed) : !NEAR.test(fixed);
  const t = typeOf(context, node);
  if (!t) return false;
  // every type it may be: the brand (or a local one), a fixed text that reaches no backend, or none
  // (a `BackendUrl | string` is a string)
  return (t.isUnion?.() ? t.types : [t]).every((part) => {
    const names = typeNames(part);
    if (names.has(BRAND) || [...LOCAL].some((n) => names.has(n))) return true;
    if (part.isStringLiteral?.()) return !NEAR.test(part.value);
    // a text that begins with a scheme of no backend (`mailto:${string}`)
    if (part.flags & 134217728 && /^[a-z][a-z0-9+.-]*:/i.test(part.texts?.[0] ?? '')) return !NEAR.test(part.texts[0]) && !/^(?:https?|wss?|file|blob|data):/i.test(part.texts[0]);
    return (part.flags & (32768 | 65536 | 16384)) !== 0; // undefined, null, void
  });
}

/** What an element whose address is set is, by its type: 'navigation' for a link or a form (the user follows it), 'load' for one that loads its address (an image, a medium, a frame, a script...), null for anything else. */
function addressedElement(context, node) {
  const names = [...typeNames(typeOf(context, node))];
  if (names.some((n) => /^HTML(?:Anchor|Area|Form|Button)Element$/.test(n))) return 'navigation';
  if (names.some((n) => /^HTML(?:Image|Media|Video|Audio|Source|Track|IFrame|Embed|Object|Script|Link)Element$/.test(n))) return 'load';
  return null;
}

/** Whether a type written in the code names the brand anywhere in it (`{ url: BackendUrl }`). */
function namesBrand(typeNode) {
  let found = false;
  const visit = (n) => {
    if (!n || typeof n.type !== 'string' || found) return;
    if (n.type === 'TSTypeReference' && n.typeName.type === 'Identifier' && (n.typeName.name === BRAND || LOCAL.has(n.typeName.name))) found = true;
    for (const key of Object.keys(n)) {
      if (key === 'parent') continue;
      const v = n[key];
      if (Array.isArray(v)) v.forEach(visit);
      else if (v && typeof v === 'object' && typeof v.type === 'string') visit(v);
    }
  };
  visit(typeNode);
  return found;
}

const backend = rule(
  'every request, socket, stream, worker and element address that can reach the backend is made by api/backend.ts',
  'reach the backend through api/backend.ts (backendFetch, backendSocket, backendStream, backendUrl), which checks its address and sends the key',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    const isRef = (node) => {
      const parent = node.parent;
      if (parent.type === 'MemberExpression' && parent.property === node && !parent.computed) return false;
      if ((parent.type === 'Property' || parent.type === 'PropertyDefinition' || parent.type === 'MethodDefinition') && parent.key === node && !parent.computed) return parent.type === 'Property' && parent.shorthand;
      if (parent.type === 'UnaryExpression' && parent.operator === 'typeof') return false;
      if (parent.type.startsWith('TS') && parent.type !== 'TSAsExpression' && parent.type !== 'TSNonNullExpression' && parent.type !== 'TSSatisfiesExpression') return false;
      if (parent.type === 'ImportSpecifier' || parent.type === 'ExportSpecifier') return false;
      return true;
    };
    return {
      Identifier(node) {
        // a worker the bundler builds from the page's own module (new Worker(new URL('./w.ts', import.meta.url)))
        const made = node.parent.type === 'NewExpression' && node.parent.callee === node ? node.parent : null;
        if (made && /Worker$/.test(node.name) && isFileAddress(context, made.arguments[0])) return;
        if (NETWORK_GLOBALS.has(node.name) && isRef(node) && isPlatformGlobal(context, node)) return report(node);
        if (/^__QUARN_API_(?:BASE|KEY)__$/.test(node.name) && isRef(node)) return report(node);
      },
      MemberExpression(node) {
        const p = propName(node);
        if (!p) return;
        if (NETWORK_GLOBALS.has(p) && isWindowish(context, node.object)) return report(node);
        if (p === 'sendBeacon') return report(node);
        if (/^__QUARN_API_(?:BASE|KEY)__$/.test(p)) return report(node);
      },
      'VariableDeclarator > ObjectPattern.id'(node) {
        if (!isWindowish(context, node.parent.init)) return;
        for (const prop of node.properties) if (prop.type === 'Property' && NETWORK_GLOBALS.has(propName(prop))) report(prop);
      },
      JSXAttribute(node) {
        const opening = node.parent;
        if (opening.name.type !== 'JSXIdentifier' || !ADDRESSED.has(opening.name.name)) return;
        if (node.name.type !== 'JSXIdentifier' || !ADDRESS_ATTRS.has(node.name.name)) return;
        const v = attrValue(node);
        if (v && !addressAllowed(context, v, ['a', 'area', 'form', 'button'].includes(opening.name.name))) report(node);
      },
      NewExpression(node) {
        const callee = bare(node.callee);
        if (callee.type === 'Identifier' && callee.name === 'Audio' && node.arguments[0] && !addressAllowed(context, node.arguments[0])) report(node);
      },
      AssignmentExpression(node) {
        const left = bare(node.left);
        if (left.type !== 'MemberExpression') return;
        const p = propName(left);
        if (p === 'href' || p === 'location') {
          // the location set: the page leaves for the address
          const owner = typeNames(typeOf(context, left.object));
          if ((owner.has('Location') || (p === 'location' && isWindowish(context, left.object))) && !addressAllowed(context, node.right)) return report(left);
        }
        if (!p || !ADDRESS_PROPS.has(p)) return;
        const kind = addressedElement(context, left.object);
        if (kind && !addressAllowed(context, node.right, kind === 'navigation')) report(left);
      },
      // a module loaded from an address made at run time
      ImportExpression(node) {
        if (!addressAllowed(context, node.source)) report(node);
      },
      CallExpression(node) {
        const callee = bare(node.callee);
        if (callee.type !== 'MemberExpression') return;
        const p = propName(callee);
        // an element's address set with others at once (Object.assign(img, { src }))
        const assigned = assignedProps(node);
        if (assigned) {
          const kind = addressedElement(context, assigned.target);
          for (const prop of kind ? assigned.props : []) {
            if (ADDRESS_PROPS.has(propName(prop)) && !addressAllowed(context, prop.value, kind === 'navigation')) report(prop);
          }
          return;
        }
        // a service worker's script
        if (p === 'register' && typeNames(typeOf(context, callee.object)).has('ServiceWorkerContainer')) {
          if (!addressAllowed(context, node.arguments[0])) report(node);
          return;
        }
        if (p === 'setAttribute') {
          const attr = staticString(node.arguments[0], context);
          if (attr && ADDRESS_PROPS.has(attr.toLowerCase()) && !addressAllowed(context, node.arguments[1])) report(node);
          return;
        }
        // the window's and the location's own ways to an address
        const names = typeNames(typeOf(context, callee.object));
        if ((p === 'open' && (names.has('Window') || isWindowish(context, callee.object))) || ((p === 'assign' || p === 'replace') && names.has('Location'))) {
          if (node.arguments[0] && !addressAllowed(context, node.arguments[0])) report(node);
        }
      },
      // a style's url() with an address in it, written in a template or joined with +
      TemplateLiteral(node) {
        if (!node.quasis.some((q) => /url\(\s*['"]?$/.test(q.value.cooked ?? ''))) return;
        if (node.expressions.some((e) => !addressAllowed(context, e))) report(node);
      },
      BinaryExpression(node) {
        if (node.operator !== '+' || !/url\(\s*['"]?$/.test(staticString(node.left, context) ?? '')) return;
        if (!addressAllowed(context, node.right)) report(node);
      },
      'TSAsExpression, TSTypeAssertion'(node) {
        if (namesBrand(node.typeAnnotation)) report(node);
      },
      // a type guard that says a text is the brand, and a text from nowhere (JSON.parse's any) declared one
      TSTypePredicate(node) {
        if (namesBrand(node.typeAnnotation)) report(node);
      },
      VariableDeclarator(node) {
        const declared = node.id.typeAnnotation?.typeAnnotation;
        if (declared && node.init && namesBrand(declared) && isLoose(typeOf(context, node.init))) report(node);
      },
    };
  },
);

// ---- Tab ----------------------------------------------------------------------------------------

const tab = rule(
  'the Tab key is told by the kit alone: WebKitGTK names Tab pressed with Shift "Unidentified"',
  'ask isTab (kit/dom.ts), which tells Tab with or without Shift in both engines',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    const isKeyName = (s) => s === 'Tab';
    return {
      Literal(node) {
        if (!isKeyName(node.value)) return;
        if (node.parent.type === 'JSXAttribute') return; // a label reading "Tab"
        if (node.parent.type === 'ImportDeclaration' || node.parent.type === 'ExportNamedDeclaration') return;
        // a table's value that names the key (a shortcuts list: { keys: 'Tab' }) is text, not a key told
        if (node.parent.type === 'Property' && node.parent.value === node) return;
        report(node);
      },
      TemplateLiteral(node) {
        if (node.expressions.length === 0 && isKeyName(node.quasis[0].value.cooked)) report(node);
      },
      Property(node) {
        if (node.parent.type === 'ObjectExpression' && !node.computed && node.key.type === 'Identifier' && isKeyName(node.key.name)) report(node.key);
      },
      MemberExpression(node) {
        const p = propName(node);
        if ((p === 'keyCode' || p === 'which') && typeNames(typeOf(context, node.object)).has('KeyboardEvent')) report(node);
      },
    };
  },
);

// ---- end-to-end waits ---------------------------------------------------------------------------

/** The platform's clocks, and its waits that hold the thread (platformMember's names). */
const CLOCKS = new Set(['DateConstructor.now', 'Performance.now', 'Process.hrtime', 'Process.uptime', 'Atomics.wait', 'Atomics.waitAsync']);

const waits = rule(
  'the end-to-end cases wait for their conditions through the harness, with its one patience',
  'wait for the condition with until or holds (test/e2e/harness.ts) or a locator\'s own wait, with the shared patience or longer',
  (context) => {
    const patience = context.options[0]?.patience ?? 15_000;
    const report = (node) => context.report({ node, messageId: 'instead' });
    const short = (node) => {
      const n = staticNumber(bare(node), context);
      return n !== null && n < patience;
    };
    return {
      MemberExpression(node) {
        const p = propName(node);
        if (p === 'waitForTimeout') return report(node);
        const obj = bare(node.object);
        // the platform's clocks and waits, however they are reached (globalThis.performance, an
        // alias, an import of perf_hooks): told by where the platform declares them, or by name
        // where there are no types
        if (CLOCKS.has(platformMember(context, node.property))) return report(node);
        if (p === 'now' && obj.type === 'Identifier' && (obj.name === 'Date' || obj.name === 'performance')) return report(node);
        if ((p === 'hrtime' || p === 'uptime') && obj.type === 'Identifier' && obj.name === 'process') return report(node);
        if ((p === 'wait' || p === 'waitAsync') && obj.type === 'Identifier' && obj.name === 'Atomics') return report(node);
        if ((p === 'waitFor' || p === 'waitUntil') && obj.type === 'Identifier' && obj.name === 'vi') {
          const call = node.parent;
          if (call.type === 'CallExpression' && call.arguments[1] && staticNumber(bare(call.arguments[1]), context) !== null) report(call.arguments[1]);
        }
      },
      Identifier(node) {
        if (!['setTimeout', 'setInterval', 'setImmediate'].includes(node.name)) return;
        const parent = node.parent;
        if (parent.type === 'ImportSpecifier') return;
        if (parent.type === 'MemberExpression' && parent.property === node && !parent.computed) {
          if (!isWindowish(context, parent.object)) return;
        } else if (!isPlatformGlobal(context, node)) return;
        if (parent.type.startsWith('TS') && parent.type !== 'TSAsExpression') return;
        report(node);
      },
      ImportDeclaration(node) {
        if (/^(?:node:)?timers(?:\/promises)?$/.test(node.source.value)) report(node);
      },
      NewExpression(node) {
        if (bare(node.callee).type === 'Identifier' && node.callee.name === 'Date' && node.arguments.length === 0) report(node);
      },
      Property(node) {
        const p = propName(node);
        if (!p || !/^timeout$/i.test(p) || !short(node.value)) return;
        // a socket's or a request's own timeout (Node's types) is no wait of a case
        if (node.parent.type === 'ObjectExpression' && forNode(context, node.parent, p)) return;
        report(node);
      },
      VariableDeclarator(node) {
        // the clock taken apart: const { now } = Date
        const init = bare(node.init);
        if (node.id.type === 'ObjectPattern' && init?.type === 'Identifier' && (init.name === 'Date' || init.name === 'performance')) {
          for (const prop of node.id.properties) if (prop.type === 'Property' && propName(prop) === 'now') report(prop);
        }
      },
      CallExpression(node) {
        const callee = bare(node.callee);
        const p = callee.type === 'Identifier' ? callee.name : callee.type === 'MemberExpression' ? propName(callee) : null;
        if ((p === 'until' || p === 'holds') && node.arguments[1] && short(node.arguments[1])) report(node.arguments[1]);
        if ((p === 'setDefaultTimeout' || p === 'setDefaultNavigationTimeout') && node.arguments[0] && short(node.arguments[0])) report(node);
        // a child that sleeps
        if (childCommands(context, node).some((command) => programOf(command).name === 'sleep')) report(node);
      },
    };
  },
  [{ type: 'object', properties: { patience: { type: 'number' } }, additionalProperties: false }],
);

/** Whether an object literal's property `name` is one of Node's own types' (a socket's, a request's options). */
function forNode(context, object, name) {
  const s = context.sourceCode.parserServices;
  if (!s?.program) return false;
  const checker = s.program.getTypeChecker();
  const t = checker.getContextualType(s.esTreeNodeToTSNodeMap.get(object));
  const decl = t?.getProperty(name)?.declarations?.[0];
  return /[\\/]node_modules[\\/](?:@types[\\/]node|@types[\\/]ws|ws)[\\/]/.test(decl?.getSourceFile().fileName ?? '');
}

// ---- end-to-end focus ---------------------------------------------------------------------------

/** Whether a type is a locator of either engine's page (Playwright's or the WebKit driver's), or
 *  a page, a frame or an element handle, whose focus moves the same way. */
function isLocator(context, node) {
  const names = typeNames(typeOf(context, node));
  return ['Locator', 'Page', 'Frame', 'ElementHandle'].some((n) => names.has(n));
}

const focus = rule(
  'an end-to-end case gives the focus through the harness, which waits until the control holds it',
  'give the focus with focusOn (test/e2e/harness.ts): a control not yet enabled or drawn takes none, and the next key lands elsewhere',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      MemberExpression(node) {
        if (propName(node) === 'focus' && isLocator(context, node.object)) report(node);
      },
      VariableDeclarator(node) {
        if (node.id.type !== 'ObjectPattern' || !node.init || !isLocator(context, node.init)) return;
        for (const p of node.id.properties) if (p.type === 'Property' && propName(p) === 'focus') report(p);
      },
    };
  },
);

// ---- file addresses ---------------------------------------------------------------------------

const STRING_SURGERY = new Set(['replace', 'replaceAll', 'slice', 'substring', 'substr', 'split', 'at']);

/** The name a call calls: `f(...)` and `x.f(...)` are both f's. */
function calleeName(call) {
  const callee = bare(call.callee);
  return callee.type === 'Identifier' ? callee.name : callee.type === 'MemberExpression' ? propName(callee) : null;
}

/** Whether an expression is a file address: `import.meta.url`, or a URL made from it or by pathToFileURL. */
function isFileAddress(context, node, depth = 0) {
  node = bare(node);
  if (!node || depth > 4) return false;
  if (node.type === 'MemberExpression' && propName(node) === 'url' && node.object.type === 'MetaProperty') return true;
  if (node.type === 'NewExpression' && bare(node.callee).type === 'Identifier' && bare(node.callee).name === 'URL')
    return node.arguments.some((a) => isFileAddress(context, a, depth + 1));
  if (node.type === 'CallExpression') {
    const name = calleeName(node);
    return name === 'pathToFileURL';
  }
  if (node.type === 'Identifier') {
    const init = constInit(context, node);
    return !!init && isFileAddress(context, init, depth + 1);
  }
  return false;
}

const fileurls = rule(
  'a file address becomes a path through fileURLToPath, which decodes what the address encodes',
  "make the path with fileURLToPath (node:url): an address keeps a space, an apostrophe or a letter beyond ASCII encoded, so a checkout such as \"My Projects/Bob's Müsik\" is not found",
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      MemberExpression(node) {
        const p = propName(node);
        if (p === 'pathname' && isFileAddress(context, node.object)) return report(node);
        const obj = bare(node.object);
        if (STRING_SURGERY.has(p) && obj.type === 'MemberExpression' && propName(obj) === 'url' && obj.object.type === 'MetaProperty') report(node);
      },
      VariableDeclarator(node) {
        if (node.id.type !== 'ObjectPattern' || !node.init || !isFileAddress(context, node.init)) return;
        for (const p of node.id.properties) if (p.type === 'Property' && propName(p) === 'pathname') report(p);
      },
    };
  },
);

// ---- walks of the checkout ---------------------------------------------------------------------

// The checkout (the folder above ui/) and the page's own package (ui/) hold build trees and
// installed packages, which a build beside the tests changes as a walk goes; a walk reads a source
// folder (src/, test/) instead.
const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const CHECKOUT_DIR = dirname(UI_DIR);

/** The folder an expression names, as an absolute path, or null: import.meta's places, __dirname, a file address made from import.meta.url, path steps, the build's VONTRA_SOURCE_DIR, and constants. */
function folderOf(context, node, depth = 0) {
  node = bare(node);
  if (!node || depth > 8) return null;
  const file = context.filename;
  if (node.type === 'Identifier') {
    if (node.name === '__dirname') return dirname(file);
    if (node.name === '__filename') return file;
    const init = constInit(context, node);
    return init ? folderOf(context, init, depth + 1) : null;
  }
  if (node.type === 'MemberExpression') {
    const p = propName(node);
    if (node.object.type === 'MetaProperty') return p === 'dirname' ? dirname(file) : p === 'filename' || p === 'url' ? file : null;
    if (p === 'VONTRA_SOURCE_DIR' && bare(node.object).type === 'MemberExpression' && propName(bare(node.object)) === 'env') return CHECKOUT_DIR;
    return null;
  }
  if (node.type === 'NewExpression' && bare(node.callee).type === 'Identifier' && node.callee.name === 'URL' && node.arguments.length === 2) {
    const rel = staticString(node.arguments[0], context);
    const base = folderOf(context, node.arguments[1], depth + 1);
    return rel !== null && base !== null ? resolve(dirname(base), rel) : null;
  }
  if (node.type === 'BinaryExpression' && node.operator === '+' && staticString(node, context) === null) {
    // a folder and a text after it: rsync's root + '/'
    const base = folderOf(context, node.left, depth + 1);
    const rest = staticString(node.right, context);
    return base !== null && rest !== null ? resolve(base + rest) : null;
  }
  if (node.type === 'CallExpression') {
    const name = calleeName(node);
    const args = node.arguments;
    if (name === 'cwd' && args.length === 0) return UI_DIR;  // the page's tools run in ui/
    if (name === 'fileURLToPath' && args.length === 1) return folderOf(context, args[0], depth + 1);
    if (name === 'dirname' && args.length === 1) {
      const f = folderOf(context, args[0], depth + 1);
      return f === null ? null : dirname(f);
    }
    if ((name === 'join' || name === 'resolve') && args.length > 0) {
      const base = folderOf(context, args[0], depth + 1);
      const steps = args.slice(1).map((a) => staticString(a, context));
      return base === null || steps.some((s) => s === null) ? null : resolve(base, ...steps);
    }
  }
  const s = staticString(node, context);
  return s !== null ? resolve(UI_DIR, s) : null;
}

/** Whether `folder` is the checkout or the page's package, which hold build trees and packages. */
function holdsBuilds(folder) {
  return folder !== null && [CHECKOUT_DIR, UI_DIR].includes(resolve(folder));
}

/** Whether an options object says `recursive: true`. */
function recursive(context, node) {
  node = bare(node);
  if (node?.type === 'Identifier') node = bare(constInit(context, node));
  return node?.type === 'ObjectExpression' && node.properties.some((p) => p.type === 'Property' && propName(p) === 'recursive' && bare(p.value).type === 'Literal' && bare(p.value).value === true);
}

/** The `cwd` an options object gives, or null. */
function cwdOf(node) {
  node = bare(node);
  const p = node?.type === 'ObjectExpression' ? node.properties.find((q) => q.type === 'Property' && propName(q) === 'cwd') : null;
  return p ? p.value : null;
}

// ---- a child's command lines -------------------------------------------------------------------

const SPAWNS = ['execFileSync', 'execFile', 'spawnSync', 'spawn'];
const SHELLS = ['execSync', 'exec'];
const SHELL_PROGRAMS = ['sh', 'bash', 'dash', 'zsh', 'ksh'];

/** The pieces a text is made of, in order: its constant texts, and the expressions among them. */
function textPieces(context, node) {
  node = bare(node);
  const s = staticString(node, context);
  if (s !== null) return [s];
  if (node?.type === 'TemplateLiteral') {
    return node.quasis.flatMap((q, k) => (k < node.expressions.length ? [q.value.cooked ?? '', ...textPieces(context, node.expressions[k])] : [q.value.cooked ?? '']));
  }
  if (node?.type === 'BinaryExpression' && node.operator === '+') return [...textPieces(context, node.left), ...textPieces(context, node.right)];
  return [node];
}

/**
 * The commands a child runs, each as its words (null for one that is not a constant) and the
 * folder a word names (`folder(k)`, null when it cannot be told): the program and the array of
 * words handed to execFile or spawn (and the command line a shell among them is handed with -c),
 * or the command line handed whole to a shell (execSync, exec). None for another call.
 */
function childCommands(context, call) {
  const name = calleeName(call);
  const [first, second] = call.arguments;
  if (SHELLS.includes(name)) return first ? shellCommands(context, first) : [];
  if (!SPAWNS.includes(name)) return [];
  const program = staticString(first, context);
  const args = bare(second);
  if (program === null) return [];
  // (a program's name with words in it runs only under a shell: spawn('sleep 1', { shell: true }))
  if (/\s/.test(program.trim())) return shellCommands(context, first);
  if (args?.type !== 'ArrayExpression') return [{ words: [program], folder: () => null }];
  // (the words before a spread, whose place the spread's length moves)
  const spread = args.elements.findIndex((e) => e?.type === 'SpreadElement');
  const elements = spread < 0 ? args.elements : args.elements.slice(0, spread);
  const command = {
    words: [program, ...elements.map((e) => (e ? staticString(e, context) : null))],
    folder: (k) => (k > 0 && elements[k - 1] ? folderOf(context, elements[k - 1]) : null),
  };
  // a shell, past the wrappers, handed a command line with -c (bash -e -o pipefail -c '...')
  const { name: runs, at } = programOf(command);
  if (SHELL_PROGRAMS.includes(runs)) {
    let k = at + 1;
    while (k < command.words.length && /^[-+]/.test(command.words[k] ?? '')) {
      if (/^-[a-zA-Z]*c[a-zA-Z]*$/.test(command.words[k])) return elements[k] ? [command, ...shellCommands(context, elements[k])] : [command];
      k += ['-o', '+o', '-O', '+O'].includes(command.words[k]) ? 2 : 1;
    }
  }
  return [command];
}

/**
 * The commands of a command line handed whole to a shell, split as the shell splits it, at its
 * quotes and at `;`, `&` and `|` (`&&`, `||`): each as its words and the folder a word names.
 */
function shellCommands(context, line) {
  const commands = [];
  const words = [];
  let word = null; // (its pieces: texts and expressions)
  let quote = null;
  const end = () => {
    if (word !== null) words.push(word);
    word = null;
  };
  for (const piece of textPieces(context, line)) {
    if (typeof piece !== 'string') {
      (word ??= []).push(piece);
      continue;
    }
    for (const c of piece) {
      if (quote !== null && c === quote) quote = null;
      else if (quote !== null) (word ??= []).push(c);
      else if (c === '"' || c === "'") {
        quote = c;
        word ??= [];
      } else if (/\s/.test(c)) {
        end();
      } else if (';|&'.includes(c)) {
        end();
        words.push([c]);
      } else {
        (word ??= []).push(c);
      }
    }
  }
  end();
  const text = (w) => (w.every((p) => typeof p === 'string') ? w.join('') : null);
  const folder = (w) => {
    const rest = w.slice(1);
    if (typeof w[0] === 'string' || !rest.every((p) => typeof p === 'string')) return text(w) === null ? null : resolve(UI_DIR, text(w));
    const base = folderOf(context, w[0]);
    return base === null ? null : resolve(base + rest.join(''));
  };
  const command = (own) => ({ words: own.map(text), folder: (k) => folder(own[k]) });
  let own = [];
  for (const w of words) {
    if ([';', '|', '&'].includes(text(w))) {
      if (own.length > 0) commands.push(command(own));
      own = [];
    } else {
      own.push(w);
    }
  }
  if (own.length > 0) commands.push(command(own));
  return commands;
}

/** The program a command runs past its wrappers (commands.js), its name alone, and where it stands. */
function programOf(command) {
  const at = programAt(command.words);
  const program = command.words[at];
  return { name: program == null ? null : basename(program), at };
}

const checkout = rule(
  'a walk reads a source folder, never the checkout or the page\'s package, which hold build trees',
  'walk a source folder (src/, test/): the checkout and ui/ hold build trees and installed packages, which a build beside the tests changes as the walk goes',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      CallExpression(node) {
        const name = calleeName(node);
        const [first, second] = node.arguments;
        if (['readdirSync', 'readdir', 'opendirSync', 'opendir'].includes(name)) {
          if (recursive(context, second) && holdsBuilds(folderOf(context, first))) report(node);
        } else if (['glob', 'globSync'].includes(name)) {
          // the walk starts at the pattern's folders before its first wildcard
          const pattern = staticString(first, context) ?? '';
          const cwd = cwdOf(second);
          const base = cwd ? folderOf(context, cwd) : UI_DIR;
          const fixed = pattern.split('/').findIndex((part) => /[*?[{]/.test(part));
          const start = base === null ? null : resolve(base, ...pattern.split('/').slice(0, Math.max(fixed, 0)));
          if (pattern.includes('**') && holdsBuilds(start)) report(node);
        } else {
          // a program that walks all through the folders some of its words name (commands.js)
          for (const command of childCommands(context, node)) {
            const { name: program, at } = programOf(command);
            if (program === null) continue;
            const folders = walked(program, command.words.slice(at + 1));
            if (folders.some((k) => holdsBuilds(command.folder(at + 1 + k)))) report(node);
          }
        }
      },
    };
  },
);

// ---- the player's moves ------------------------------------------------------------------------

const MOVES = new Set(['seek', 'scrub']);

/** Whether an expression is the page's player (a `MixPlayback`). */
function isPlayer(context, node) {
  return typeNames(typeOf(context, node)).has('MixPlayback');
}

/** Whether a call hands its move to a shown position: `shown.choose(t, player.seek(t))`. */
function handedToShown(context, call) {
  const parent = call.parent;
  if (parent?.type !== 'CallExpression' || parent.arguments[1] !== call) return false;
  const callee = bare(parent.callee);
  return callee.type === 'MemberExpression' && propName(callee) === 'choose' && typeNames(typeOf(context, callee.object)).has('ShownPosition');
}

const moves = rule(
  'a move of the player shows where it goes until the move is done',
  'hand the move to a shown position, shown.choose(t, playback.seek(t)) (mixplay/shownPosition.ts), and read where the control stands from it: until the engine answers, its clock still says where the player was, and the next key would step from there',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      MemberExpression(node) {
        if (!MOVES.has(propName(node)) || !isPlayer(context, node.object)) return;
        let call = node.parent;
        while (call && ['TSNonNullExpression', 'TSAsExpression', 'ChainExpression'].includes(call.type)) call = call.parent;
        const called = call?.type === 'CallExpression' && bare(call.callee) === node;
        if (!called || !handedToShown(context, call)) report(node);
      },
      VariableDeclarator(node) {
        if (node.id.type !== 'ObjectPattern' || !node.init || !isPlayer(context, node.init)) return;
        for (const p of node.id.properties) if (p.type === 'Property' && MOVES.has(propName(p))) report(p);
      },
    };
  },
);

// ---- end-to-end reads after input --------------------------------------------------------------

const INPUT_CALLS = new Set(['press', 'down', 'up', 'type', 'insertText', 'click', 'dblclick', 'fill', 'check', 'uncheck', 'setChecked', 'selectOption', 'tap', 'hover', 'dragTo', 'move', 'wheel']);
const PAGE_PARTS = ['Page', 'Locator', 'Keyboard', 'Mouse', 'Touchscreen', 'ElementHandle'];

/** Whether an expression is (or holds) a page of either engine or a part of one. */
function isPagePart(context, node) {
  const names = typeNames(typeOf(context, node));
  return PAGE_PARTS.some((n) => names.has(n));
}

/** The call a statement awaits (`await f(…);`, `const x = await f(…);`), or null. */
function awaitedCall(statement) {
  let e = null;
  if (statement.type === 'ExpressionStatement') e = statement.expression;
  else if (statement.type === 'VariableDeclaration' && statement.declarations.length === 1) e = statement.declarations[0].init;
  e = bare(e);
  if (e?.type !== 'AwaitExpression') return null;
  const call = bare(e.argument);
  return call?.type === 'CallExpression' ? call : null;
}

/** Whether a call sends a key, a press or a pointer's move to the page. */
function isInputCall(context, call) {
  const callee = call?.type === 'CallExpression' ? bare(call.callee) : null;
  return callee?.type === 'MemberExpression' && INPUT_CALLS.has(propName(callee)) && isPagePart(context, callee.object);
}

/** Whether a statement awaits a key, a press or a pointer's move on the page. */
function isInput(context, statement) {
  return isInputCall(context, awaitedCall(statement));
}

/** The awaits an expression holds, outside the functions it makes. */
function awaitsIn(node, out = []) {
  if (!node || typeof node.type !== 'string') return out;
  if (/Function/.test(node.type)) return out;
  if (node.type === 'AwaitExpression') out.push(node);
  for (const [key, value] of Object.entries(node)) {
    if (key === 'parent') continue;
    for (const child of Array.isArray(value) ? value : [value]) if (child && typeof child.type === 'string') awaitsIn(child, out);
  }
  return out;
}

/** Whether an awaited value is read from the page: a call on it, or one handed it. */
function readsThePage(context, awaited) {
  const call = bare(awaited.argument);
  if (call?.type !== 'CallExpression' || isInputCall(context, call)) return false;
  const callee = bare(call.callee);
  return (callee.type === 'MemberExpression' && isPagePart(context, callee.object)) || call.arguments.some((a) => isPagePart(context, a));
}

/**
 * Whether a statement reads the page at once: an assertion handed a value awaited at once
 * (`expect(await …)`, `assert.ok((await …).includes(…))`), a value awaited from a call on the page
 * or given it (declared, assigned, or tested by an if).
 */
function readsAtOnce(context, statement) {
  if (statement.type === 'IfStatement') return awaitsIn(statement.test).some((a) => readsThePage(context, a));
  if (statement.type === 'ExpressionStatement' && bare(statement.expression).type === 'AssignmentExpression') {
    return awaitsIn(bare(statement.expression).right).some((a) => readsThePage(context, a));
  }
  if (statement.type === 'ExpressionStatement') {
    // an assertion (expect, expect.soft, assert, assert.equal ...) handed a value awaited at once
    let e = bare(statement.expression);
    while (e) {
      if (e.type === 'AwaitExpression') e = bare(e.argument);
      if (e?.type === 'CallExpression') {
        const c = bare(e.callee);
        const root = c.type === 'Identifier' ? c : c.type === 'MemberExpression' && bare(c.object).type === 'Identifier' ? bare(c.object) : null;
        if (root && (root.name === 'expect' || root.name === 'assert')) return e.arguments.some((a) => awaitsIn(a).length > 0);
        e = c.type === 'MemberExpression' ? bare(c.object) : null;
      } else if (e?.type === 'MemberExpression') e = bare(e.object);
      else return false;
    }
    return false;
  }
  const call = statement.type === 'VariableDeclaration' ? awaitedCall(statement) : null;
  if (!call || isInput(context, statement)) return false;
  const callee = bare(call.callee);
  return (callee.type === 'MemberExpression' && isPagePart(context, callee.object)) || call.arguments.some((a) => isPagePart(context, a));
}

const readback = rule(
  'an end-to-end case waits for what a key or a press brings about',
  'wait for it: await expect.poll(() => …) (or until/holds): the page handles a key or a press after the command that sent it returns (WebKit\'s driver does), so a read at once can come before it',
  (context) => {
    const check = (body) => {
      for (let i = 1; i < body.length; i++) if (isInput(context, body[i - 1]) && readsAtOnce(context, body[i])) context.report({ node: body[i], messageId: 'instead' });
    };
    return {
      BlockStatement: (node) => check(node.body),
      Program: (node) => check(node.body),
      // (a read chained on the input itself: press(…).then(() => read))
      MemberExpression(node) {
        if (propName(node) === 'then' && isInputCall(context, bare(node.object))) context.report({ node, messageId: 'instead' });
      },
    };
  },
);

// ---- typed code ---------------------------------------------------------------------------------

const typed = rule(
  'the code the kit\'s rules read with types is TypeScript, in the page\'s type check',
  'write it in TypeScript (.ts, .tsx) inside the type check (tsconfig.json): the kit\'s rules decide by types, and read without them they say nothing',
  (context) => ({
    Program(node) {
      if (!context.sourceCode.parserServices?.program) context.report({ node, loc: { line: 1, column: 0 }, messageId: 'instead' });
    },
  }),
);

// ---- tolerances ---------------------------------------------------------------------------------

// A comparison of two floating-point results with a tolerance under 1e-9 (toBeCloseTo with 9
// digits or more, or a size `Math.abs(…)` held against such a bound) holds only where the
// tolerance comes from the maths: the operations' error bound or the format's ulps, said in a
// comment beside it (on the statement's lines or the comment lines right above it).
const TOLERANCE_LIMIT = 1e-9;

/** The statement that holds a node. */
function statementOf(node) {
  let n = node;
  while (n.parent && !/Statement$|Declaration$/.test(n.type)) n = n.parent;
  return n;
}

/** Whether a comment stands on the statement's lines or in the comment lines right above it. */
function explained(context, node) {
  const statement = statementOf(node);
  const source = context.sourceCode;
  const lines = new Set(source.getAllComments().flatMap((c) => Array.from({ length: c.loc.end.line - c.loc.start.line + 1 }, (_, k) => c.loc.start.line + k)));
  for (let line = statement.loc.start.line; line <= statement.loc.end.line; line += 1) if (lines.has(line)) return true;
  return lines.has(statement.loc.start.line - 1);
}

/** Whether an expression holds a size: a call of Math.abs. */
function holdsSize(node) {
  if (!node || typeof node !== 'object') return false;
  if (node.type === 'CallExpression' && node.callee.type === 'MemberExpression' && bare(node.callee.object).type === 'Identifier'
    && bare(node.callee.object).name === 'Math' && propName(node.callee) === 'abs') return true;
  return Object.entries(node).some(([k, v]) => k !== 'parent' && (Array.isArray(v) ? v.some(holdsSize) : v && typeof v.type === 'string' && holdsSize(v)));
}

const BOUNDING_MATCHERS = new Set(['toBeLessThan', 'toBeLessThanOrEqual', 'toBeGreaterThan', 'toBeGreaterThanOrEqual']);

/** The value an assertion's chain was handed (`expect(x)`, `expect.soft(x)`, `expect(x).not`): x, or null. */
function expectedValue(node) {
  let e = bare(node);
  while (e?.type === 'MemberExpression') e = bare(e.object);
  if (e?.type !== 'CallExpression') return null;
  let root = bare(e.callee);
  while (root?.type === 'MemberExpression') root = bare(root.object);
  return root?.type === 'Identifier' && root.name === 'expect' ? e.arguments[0] ?? null : null;
}

const tolerance = rule(
  'a floating-point tolerance under 1e-9 says where it comes from',
  "derive a tolerance under 1e-9 from the maths (the operations' error bound, the format's ulps) and say it in a comment beside it, or compare exactly",
  (context) => {
    const report = (node) => { if (!explained(context, node)) context.report({ node, messageId: 'instead' }); };
    const small = (node) => { const v = staticNumber(node, context); return v !== null && v > 0 && Math.abs(v) < TOLERANCE_LIMIT; };
    return {
      CallExpression(node) {
        if (node.callee.type !== 'MemberExpression') return;
        const matcher = propName(node.callee);
        // a size held against a bound by a matcher: expect(Math.abs(a - b)).toBeLessThan(1e-12)
        if (BOUNDING_MATCHERS.has(matcher) && node.arguments.length > 0) {
          const held = expectedValue(node.callee.object);
          const [size, bound] = matcher.startsWith('toBeLess') ? [held, node.arguments[0]] : [node.arguments[0], held];
          if (size && bound && holdsSize(size) && small(bound)) report(node);
          return;
        }
        if (matcher !== 'toBeCloseTo' || node.arguments.length < 2) return;
        const digits = staticNumber(node.arguments[1], context);
        if (digits !== null && 10 ** -digits / 2 < TOLERANCE_LIMIT) report(node);
      },
      BinaryExpression(node) {
        const below = node.operator === '<' || node.operator === '<=';
        const above = node.operator === '>' || node.operator === '>=';
        if (!below && !above) return;
        const [size, bound] = below ? [node.left, node.right] : [node.right, node.left];
        if (holdsSize(size) && small(bound)) report(node);
      },
    };
  },
);

// ---- seeded draws -------------------------------------------------------------------------------

/**
 * The text a string expression holds, what is not known before the program runs standing as `{}`:
 * a literal, a template, a concatenation, a constant; null when none of it is known.
 */
function textOf(context, node, depth = 0) {
  node = bare(node);
  if (!node || depth > 4) return null;
  if (node.type === 'Literal') return typeof node.value === 'string' ? node.value : null;
  if (node.type === 'TemplateLiteral') {
    return node.quasis.map((q, k) => (k ? textOf(context, node.expressions[k - 1], depth + 1) ?? '{}' : '') + (q.value.cooked ?? '')).join('');
  }
  if (node.type === 'BinaryExpression' && node.operator === '+') {
    const [a, b] = [textOf(context, node.left, depth + 1), textOf(context, node.right, depth + 1)];
    return a === null && b === null ? null : (a ?? '{}') + (b ?? '{}');
  }
  if (node.type !== 'Identifier' && node.type !== 'MemberExpression') return null;
  const known = staticString(node, context);
  if (known !== null || node.type !== 'Identifier') return known;
  const init = constInit(context, node);
  return init ? textOf(context, init, depth + 1) : null;
}

/** Whether an expression is the platform's Math: with types, one whose `random` is the one the platform's library declares; without, the global of that name however it is reached. */
function isMath(context, node, depth = 0) {
  node = bare(node);
  if (!node || depth > 4 || NEVER_WINDOW.has(node.type)) return false;
  const s = services(context);
  if (s) {
    const random = typeOf(context, node)?.getProperty?.('random');
    return !!random?.declarations?.some((d) => s.program.isSourceFileDefaultLibrary(d.getSourceFile()) && d.parent?.name?.text === 'Math');
  }
  if (node.type === 'Identifier') {
    if (node.name === 'Math' && isPlatformGlobal(context, node)) return true;
    const init = constInit(context, node);
    return !!init && isMath(context, init, depth + 1);
  }
  return node.type === 'MemberExpression' && propName(node) === 'Math' && isWindowish(context, node.object);
}

/** The words of a command given as an array's elements or a call's arguments, when one of them is a literal option a graph follows. */
function commandWords(context, elements) {
  const option = (e) => { const w = staticString(bare(e)); return w === '-i' || GRAPH_OPTIONS.has(w); };
  if (!elements.some((e) => e && e.type !== 'SpreadElement' && option(e))) return null;
  return elements.map((e) => (e && e.type !== 'SpreadElement' ? textOf(context, e) : null));
}

/** What a command line with a filter graph holds: lavfi or one of the options a graph follows. */
const MAY_HOLD_GRAPH = new RegExp(['lavfi', ...GRAPH_OPTIONS].join('|'));

/** The parts of an expression that are worked out when it is (a function's body is not). */
function* evaluatedParts(node) {
  for (const [key, value] of Object.entries(node)) {
    if (key === 'parent' || !value || typeof value !== 'object') continue;
    for (const part of Array.isArray(value) ? value : [value]) {
      if (part && typeof part.type === 'string' && !/Function|Class/.test(part.type)) yield part;
    }
  }
}

/** Whether an expression takes a value that changes at every run (RUN_SOURCES), directly or through a constant. */
function fromTheRun(context, node, depth = 0) {
  node = bare(node);
  if (!node || depth > 8) return false;
  if (node.type === 'Identifier') {
    const init = constInit(context, node);
    return !!init && fromTheRun(context, init, depth + 1);
  }
  if (node.type === 'NewExpression' && node.arguments.length === 0 && bare(node.callee).type === 'Identifier' &&
      bare(node.callee).name === 'Date' && isPlatformGlobal(context, bare(node.callee)) && RUN_SOURCES.has('new Date')) return true;
  const named = node.type === 'CallExpression' ? bare(node.callee) : node;
  if (named.type === 'MemberExpression' || named.type === 'Identifier') {
    if (RUN_SOURCES.has(platformMember(context, named.type === 'MemberExpression' ? named.property : named))) return true;
  }
  for (const part of evaluatedParts(node)) if (fromTheRun(context, part, depth + 1)) return true;
  return false;
}

const seeded = rule(
  "a test's random input is drawn from a seed it names",
  "draw a test's random input from a seed it names, and say the seed when a draw fails: give ffmpeg's generator its seed (anoisesrc=d=1:seed=7), which it otherwise takes from the clock; in a test, draw from a small seeded generator (mulberry32 from a constant seed, as cuts/cook/preview.ts has) in place of Math.random()",
  (context) => {
    const reported = new Set();
    const report = (node) => {
      if (reported.has(node)) return;
      reported.add(node);
      context.report({ node, messageId: 'instead' });
    };
    // the graphs among a command's words
    const command = (elements) => {
      const words = commandWords(context, elements);
      for (const [k, graph] of words ? graphsInWords(words) : []) if (unseededGenerator(graph)) report(elements[k]);
    };
    // a command line written as one text, read where the whole of it is written
    const line = (node, written) => {
      const parent = node.parent;
      if ((parent.type === 'BinaryExpression' && parent.operator === '+') || parent.type === 'TemplateLiteral' || !MAY_HOLD_GRAPH.test(written)) return;
      const text = textOf(context, node);
      for (const graph of text === null ? [] : graphsInText(text)) if (unseededGenerator(graph)) return report(node);
    };
    const visitors = {
      ArrayExpression: (node) => command(node.elements),
      'CallExpression, NewExpression': (node) => command(node.arguments),
      Literal: (node) => { if (typeof node.value === 'string') line(node, node.value); },
      TemplateLiteral: (node) => line(node, node.quasis.map((q) => q.value.raw).join(' ')),
      'BinaryExpression[operator="+"]': (node) => line(node, context.sourceCode.getText(node)),
    };
    if (!context.options[0]?.test) return visitors;
    const seedFromTheRun = (node) => {
      if (!isDraw(typeOf(context, node))) return;
      for (const arg of node.arguments) if (arg.type !== 'SpreadElement' && fromTheRun(context, arg)) report(arg);
    };
    // a test's draws from Math.random, which no seed decides; a stub put in its place is none; and
    // a generator (a call that gives a draw, told by its type) seeded from what changes at every run
    return {
      ...visitors,
      'CallExpression:exit': seedFromTheRun,
      'NewExpression:exit': seedFromTheRun,
      MemberExpression(node) {
        if (propName(node) !== 'random' || !isMath(context, node.object)) return;
        let use = node;
        while (['TSNonNullExpression', 'TSAsExpression', 'TSSatisfiesExpression', 'TSTypeAssertion'].includes(use.parent.type)) use = use.parent;
        if (use.parent.type === 'AssignmentExpression' && use.parent.left === use) return;
        if (use.parent.type === 'UnaryExpression' && use.parent.operator === 'typeof') return;
        report(node);
      },
      ObjectPattern(node) {
        const random = node.properties.filter((p) => p.type === 'Property' && propName(p) === 'random');
        const from = node.parent.type === 'VariableDeclarator' ? node.parent.init : node.parent.type === 'AssignmentExpression' ? node.parent.right : null;
        if (random.length && from && isMath(context, from)) random.forEach(report);
      },
    };
  },
  [{ type: 'object', properties: { test: { type: 'boolean' } }, additionalProperties: false }],
);

export default {
  meta: { name: 'kit' },
  rules: { listeners, layers, busy, fader, names, backend, tab, waits, focus, fileurls, moves, readback, checkout, typed, tolerance, seeded },
};
