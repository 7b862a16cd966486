// The fake desktop program for end-to-end tests, installed with `page.addInitScript` before
// any page script: it provides `__QUARN_HOST__` as the desktop window does, records every
// command as {cmd, args, t} and answers from scripted replies. Tests drive it through
// `window.__fake`: reply(cmd, scripted), emit(event, payload), send(channel, message),
// closeRequest(), drop(paths, {x, y}) (files dropped on the window), hostNs() (the program's host
// clock in nanoseconds, which its engine's clock probes and anchors read). A scripted reply is {value}, {fn} (a function, or its source text, of the args) or
// {reject: text}. Configuration given before this script: `window.__FAKE_BRIDGE__` =
// {replies, apiBase, apiKey}: `backend_address` answers the stand-in's address and key, as the
// program does while the user's own backend listens on its port and no other user's program does.
(() => {
  const config = window.__FAKE_BRIDGE__ || {};
  const replies = new Map(
    Object.entries({
      'plugin:app|version': { value: '0.4.0' },
      'plugin:app|name': { value: 'Ruxo' },
      'plugin:updater|check': { value: null },
      pending_open_project: { value: '' },
      engine_available: { value: false },
      backend_address: { value: { base: config.apiBase || '', key: config.apiKey || '' } },
      ...(config.replies || {}),
    }),
  );
  const calls = [];
  const listeners = new Map();
  const channels = new Map();

  const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function answer(cmd, args) {
    const scripted = replies.get(cmd);
    if (!scripted) return Promise.resolve(null);
    if ('reject' in scripted) return Promise.reject(scripted.reject);
    if ('fn' in scripted) {
      try {
        const fn = typeof scripted.fn === 'function' ? scripted.fn : (0, eval)(`(${scripted.fn})`);
        return Promise.resolve(fn(args));
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
    }
    return Promise.resolve(scripted.value);
  }

  function emit(event, payload) {
    for (const h of [...(listeners.get(event) || [])]) h(payload);
  }

  window.__QUARN_HOST__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: plain(args), t: Date.now() });
      return answer(cmd, args);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    channel(id, onmessage) {
      channels.set(id, onmessage);
    },
  };

  window.__fake = {
    calls,
    reply(cmd, scripted) {
      replies.set(cmd, scripted);
    },
    emit,
    send(channel, message) {
      const id = typeof channel === 'string' ? Number(channel.replace('__CHANNEL__:', '')) : channel;
      const h = channels.get(id);
      if (h) h(message);
      return !!h;
    },
    closeRequest() {
      emit('quarn://close-requested', null);
    },
    drop(paths, position = { x: 0, y: 0 }) {
      emit('quarn://file-drop', { paths, position });
    },
    listening(event) {
      return (listeners.get(event) || new Set()).size;
    },
    hostNs() {
      return 4e14 + performance.now() * 1e6;
    },
  };
})();
