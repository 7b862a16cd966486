// The kit's rules on the style sheets, read on @eslint/css's syntax tree: a line cut and an upright
// box are declarations whatever the selector says.
const FIT_TEXT = '.fit-text';

function rule(description, message, create) {
  return { meta: { type: 'problem', docs: { description }, messages: { instead: message } }, create };
}

const text = (context, node) => (node ? context.sourceCode.getText(node) : '');

/** The declarations of a rule block, by property name (lower case) to value text. */
function declarations(context, block) {
  const out = new Map();
  for (const d of block?.children ?? []) if (d.type === 'Declaration') out.set(d.property.toLowerCase(), text(context, d.value).trim().toLowerCase());
  return out;
}

const names = rule(
  'a text gives way on its line through the FitText rule alone',
  'show the text with FitText (kit/FitText.tsx), whose .fit-text rule is the one cut of a line',
  (context) => ({
    Rule(node) {
      if (text(context, node.prelude).replace(/\s+/g, ' ').trim() === FIT_TEXT) return;
      const d = declarations(context, node.block);
      let cut = false;
      for (const child of node.block?.children ?? []) {
        if (child.type !== 'Declaration') continue;
        const p = child.property.toLowerCase();
        if (p === 'text-overflow' || /(?:^|-)line-clamp$/.test(p)) {
          context.report({ node: child, messageId: 'instead' });
          cut = true;
        }
      }
      if (cut) return;
      // a bare cut: one line, clipped (a box clipped to nothing keeps a text for screen readers only)
      const overflow = [d.get('overflow'), d.get('overflow-x'), d.get('overflow-inline')].some((v) => v && /\b(?:hidden|clip)\b/.test(v));
      const nowrap = d.get('white-space') === 'nowrap' || ['text-wrap', 'text-wrap-mode'].some((p) => d.get(p) === 'nowrap');
      if (nowrap && overflow && !d.has('clip-path') && !d.has('clip')) context.report({ node: node.prelude, messageId: 'instead' });
    },
  }),
);

const fader = rule(
  "an upright slider is the mixer's Fader alone: WebKitGTK draws an upright range level across",
  "use the mixer's Fader (screens/audio/mixer/Fader.tsx), which draws an upright range in every engine",
  (context) => ({
    // a style's declarations, not an @supports query's
    'Block > Declaration'(node) {
      const p = node.property.toLowerCase();
      const v = text(context, node.value).toLowerCase();
      if ((/writing-mode$/.test(p) && /^\s*(?:vertical|sideways)/.test(v)) || (/appearance$/.test(p) && v.includes('slider-vertical'))) context.report({ node, messageId: 'instead' });
    },
  }),
);

/** Whether a colour is fully transparent: transparent, or a colour whose alpha is 0 (rgba(…, 0), rgb(… / 0%), #0000, #rrggbb00). */
function clear(value) {
  return /(?:^|\s)transparent(?:\s|$)/.test(value)
    || /\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch)\([^)]*[,/]\s*0*\.?0+%?\s*\)/.test(value)
    || /#[0-9a-f]{3}0\b|#[0-9a-f]{6}00\b/.test(value);
}

/** Whether a declaration takes a focused element's outline away. */
function dropsOutline(property, value) {
  if (property === 'outline') return /^(?:none|hidden|0(?:px|em|rem)?)(?:\s|$)/.test(value) || /(?:^|\s)(?:none|hidden)(?:\s|$)/.test(value) || clear(value);
  if (property === 'outline-style') return /^(?:none|hidden|0(?:px|em|rem)?)(?:\s|$)/.test(value) || /(?:^|\s)(?:none|hidden)(?:\s|$)/.test(value);
  if (property === 'outline-width') return /^0(?:px|em|rem)?$/.test(value);
  if (property === 'outline-color') return clear(value);
  return false;
}

const ring = rule(
  "a focused control keeps the kit's ring: a style for a focus state draws its own look beside the ring, never in place of it",
  'keep the outline (styles.css rings every control the keyboard reaches); a panel that only holds the focus says so with a suppression and its reason',
  (context) => ({
    Rule(node) {
      if (!/:focus(?:-visible)?\b/.test(text(context, node.prelude))) return;
      for (const child of node.block?.children ?? []) {
        if (child.type !== 'Declaration') continue;
        if (dropsOutline(child.property.toLowerCase(), text(context, child.value).trim().toLowerCase())) context.report({ node: child, messageId: 'instead' });
      }
    },
  }),
);

const SCROLL_REGION = '.scroll-region';

const scroll = rule(
  'a box whose content can be longer than it is the kit\'s ScrollRegion, which the keyboard reaches and scrolls',
  'show the content in a ScrollRegion (kit/ScrollRegion.tsx), whose .scroll-region rule is the one box that scrolls; a box of controls that Tab reaches one by one says so with a suppression and its reason',
  (context) => ({
    Rule(node) {
      if (text(context, node.prelude).replace(/\s+/g, ' ').trim() === SCROLL_REGION) return;
      for (const child of node.block?.children ?? []) {
        if (child.type !== 'Declaration' || !/^overflow(?:-[xy]|-block|-inline)?$/.test(child.property.toLowerCase())) continue;
        if (/\b(?:auto|scroll)\b/.test(text(context, child.value).toLowerCase())) context.report({ node: child, messageId: 'instead' });
      }
    },
  }),
);

// A style sheet silences a rule as a script does: for a line or a span, naming the rule, saying why
// after `--`; never every rule, never by a configuration comment.
const silences = rule(
  'a style sheet silences a rule for a line or a span only, naming it and saying why',
  'name the rule and say why after `--`: /* eslint-disable-next-line styles/scroll -- why */',
  (context) => ({
    StyleSheet() {
      for (const c of context.sourceCode.comments ?? []) {
        const m = /^\s*(eslint(?:-disable(?:-next-line|-line)?|-enable)?)(?:\s+([^]*?))?\s*$/.exec(c.value);
        if (!m) continue;
        const [, kind, rest = ''] = m;
        if (kind === 'eslint-enable') continue;
        const [rules, why = ''] = rest.split(/\s--\s|^--\s/);
        const bad = kind === 'eslint' || !rules.trim() || !/[^\W\d_]{3,}/u.test(why);
        if (bad) context.report({ loc: c.loc, messageId: 'instead' });
      }
    },
  }),
);

export default { meta: { name: 'kit-styles' }, rules: { names, fader, ring, scroll, silences } };
