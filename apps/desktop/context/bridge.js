"use strict";
// The page's bridge to the native side, injected before the page's own scripts. A call goes
// to the "vantrel" script-message handler, which always resolves with {ok: true, json} (the
// answer as JSON text) or {ok: false, error}; a failure rejects with the error text as a
// plain string, never an Error object, so the page can show it unchanged. Events arrive
// through _emit.
(function () {
  if (window.__VANTREL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
  if (!handlers) return;
  const post = handlers.postMessage.bind(handlers);
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    return Promise.resolve(post({ cmd: String(cmd), args: args === undefined ? {} : args })).then((reply) => {
      if (reply && reply.ok === true && typeof reply.json === "string") {
        try {
          return JSON.parse(reply.json);
        } catch (error) {
          throw "invalid answer from the native side";
        }
      }
      throw reply && typeof reply.error === "string" ? reply.error : "invalid reply from the native side";
    }, (error) => {
      throw typeof error === "string" ? error : (error && error.message) || String(error);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    return invoke("plugin:event|listen", { event: name }).then(() => {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return id;
    });
  }

  function unlisten(event, id) {
    const name = String(event);
    const forEvent = listeners.get(name);
    if (forEvent) forEvent.delete(id);
    return invoke("plugin:event|unlisten", { event: name, id: id });
  }

  function emit(event, payload) {
    const forEvent = listeners.get(String(event));
    if (!forEvent) return;
    for (const handler of forEvent.values()) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__VANTREL__", {
    value: Object.freeze({ invoke, listen, unlisten, _emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
