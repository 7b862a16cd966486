// The kit's rules on the HTML pages, read on @html-eslint's syntax tree. The pages hold markup
// alone: a script is loaded from a module file (read with the rules of scripts), never written
// inline, where no type or rule would read it.
function rule(description, message, create) {
  return { meta: { type: 'problem', docs: { description }, messages: { instead: message } }, create };
}

const attrs = (node) => new Map((node.attributes ?? []).map((a) => [a.key.value.toLowerCase(), a.value?.value ?? '']));

const INPUT_HANDLER = /^on(?:key\w+|pointer\w+|mouse\w+|click|dblclick|auxclick|contextmenu|touch\w+|wheel|focusin|focusout|focus|blur|input|beforeinput)$/;

const markup = rule(
  "the pages' markup leaves layers, listeners, disabled controls, upright ranges, cut texts, addresses and scripts to the page's code",
  'write it in the page\'s code with the kit (layers, useWindowListener, busyControl, Fader, FitText) and api/backend.ts',
  (context) => {
    const report = (node) => context.report({ node, messageId: 'instead' });
    return {
      Tag(node) {
        const name = node.name.toLowerCase();
        const a = attrs(node);
        if (name === 'dialog') report(node);
        if ((a.get('role') ?? '').split(/\s+/).some((r) => ['dialog', 'alertdialog', 'menu', 'listbox'].includes(r))) report(node);
        if (a.has('aria-modal') || a.has('popover') || a.has('popovertarget') || a.has('orient')) report(node);
        if (a.has('disabled') && ['button', 'select', 'input', 'textarea', 'fieldset', 'option', 'optgroup'].includes(name)) report(node);
        if ([...a.keys()].some((k) => INPUT_HANDLER.test(k))) report(node);
        const style = (a.get('style') ?? '').toLowerCase();
        if (/writing-mode\s*:\s*(?:vertical|sideways)|slider-vertical|text-overflow|line-clamp/.test(style)) report(node);
        // an address of the backend's: in an element's address, any of a srcset's, or a refresh's
        const addresses = ['src', 'href', 'poster', 'data', 'action', 'formaction'].map((k) => a.get(k) ?? '');
        addresses.push(...(a.get('srcset') ?? '').split(',').map((c) => c.trim().split(/\s+/)[0]));
        if (name === 'meta' && (a.get('http-equiv') ?? '').toLowerCase() === 'refresh') addresses.push((a.get('content') ?? '').replace(/^[^;]*;\s*url\s*=\s*['"]?/i, ''));
        if (addresses.some((v) => /^(?:(?:https?|wss?):)?\/\/(?:127\.|localhost|\[::1\])|^\/api\b/.test(v))) report(node);
      },
      ScriptTag(node) {
        const a = attrs(node);
        if (!a.has('src') || (node.value?.value ?? '').trim()) report(node);
      },
      StyleTag(node) {
        report(node);
      },
    };
  },
);

export default { meta: { name: 'kit-pages' }, rules: { markup } };
