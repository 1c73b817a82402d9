/*
 * Page-side JavaScript in four scripts. global_api gives the page window.tfShell, whose invoke
 * sends a 'tfshell-invoke' event carrying a numbered JSON request and settles when a
 * 'tfshell-reply' event brings back "id:envelope". The bridge, in an isolated world, forwards each
 * request to the native message handler and dispatches its answer back. The two plug-in scripts
 * hang wrappers on window.tfShell, so they must run after global_api.
 */
#include "scripts.hpp"

namespace tf::shell::scripts {

// Runs once per page because of the window.tfShell guard, and holds its own references to
// dispatchEvent, CustomEvent and JSON taken at load. A reply's id is the text before the first
// colon; unknown ids are ignored, {ok:true} resolves with value and anything else rejects with its
// error string or 'invalid reply'. Null or missing args are sent as {}, and unserialisable args
// reject without sending. A listener that throws is rethrown from a timer so the remaining
// listeners still run; once removes itself before calling its handler.
const std::string_view global_api = R"JS((function () {
  'use strict';
  if (window.tfShell) return;
  var dispatch = window.dispatchEvent.bind(window);
  var Custom = window.CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var pending = new Map();
  var nextId = 1;

  window.addEventListener('tfshell-reply', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var c = d.indexOf(':');
    if (c < 0) return;
    var id = Number(d.slice(0, c));
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var envelope;
    try { envelope = parse(d.slice(c + 1)); } catch (err) { p.reject('invalid reply'); return; }
    if (envelope && envelope.ok === true) p.resolve(envelope.value);
    else p.reject(envelope && typeof envelope.error === 'string' ? envelope.error : 'invalid reply');
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = stringify({ id: id, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch(new Custom('tfshell-invoke', { detail: text }));
    });
  }

  var listeners = new Map();
  var nextListener = 1;
  window.addEventListener('tfshell-event', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var msg;
    try { msg = parse(d); } catch (err) { return; }
    var handlers = listeners.get(msg.event);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (entry) {
      try { entry[1]({ event: msg.event, id: entry[0], payload: msg.payload }); }
      catch (err) { setTimeout(function () { throw err; }); }
    });
  });
  function unlisten(event, id) {
    var handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
  }
  function listen(event, handler) {
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(function () { unlisten(event, id); });
  }
  function once(event, handler) {
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, function (e) { unlisten(event, id); handler(e); });
    return Promise.resolve(function () { unlisten(event, id); });
  }
  function emit(event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }
  function command(key) { return function () { return invoke(key); }; }

  window.tfShell = {
    app: {
      getName: command('plugin:app|name'),
      getVersion: command('plugin:app|version'),
      getIdentifier: command('plugin:app|identifier'),
      getShellVersion: command('plugin:app|shell_version')
    },
    core: { invoke: invoke },
    dpi: {},
    event: { listen: listen, once: once, emit: emit, emitTo: emitTo },
    image: {},
    menu: {},
    mocks: {},
    path: {},
    tray: {},
    webview: {},
    webviewWindow: {},
    window: {}
  };
})();
)JS";

// Does nothing when global_api has not run; each method is a bare call to one plugin:autostart
// command.
const std::string_view autostart_api = R"JS((function () {
  'use strict';
  var api = window.tfShell;
  if (!api) return;
  var invoke = api.core.invoke;
  api.autostart = {
    enable: function () { return invoke('plugin:autostart|enable'); },
    disable: function () { return invoke('plugin:autostart|disable'); },
    isEnabled: function () { return invoke('plugin:autostart|is_enabled'); }
  };
})();
)JS";

// Every Store method sends the store's rid, adding key and value only when the caller passed that
// many arguments. load always resolves to a Store; getStore resolves to null when the native side
// returns null or nothing.
const std::string_view store_api = R"JS((function () {
  'use strict';
  var api = window.tfShell;
  if (!api) return;
  var invoke = api.core.invoke;
  function Store(rid, path) { this.rid = rid; this.path = path; }
  ['get', 'set', 'has', 'delete', 'clear', 'reset', 'keys', 'values', 'entries', 'length', 'reload', 'save']
    .forEach(function (name) {
      Store.prototype[name] = function (key, value) {
        var args = { rid: this.rid };
        if (arguments.length > 0) args.key = key;
        if (arguments.length > 1) args.value = value;
        return invoke('plugin:store|' + name, args);
      };
    });
  function load(path, options) {
    return invoke('plugin:store|load', { path: path, options: options || {} })
      .then(function (rid) { return new Store(rid, path); });
  }
  function getStore(path) {
    return invoke('plugin:store|get_store', { path: path })
      .then(function (rid) { return rid === null || rid === undefined ? null : new Store(rid, path); });
  }
  api.store = { Store: Store, getStore: getStore, load: load };
})();
)JS";

// Stops at once if the page has no tfBridge message handler. Requests that are not strings, do not
// parse, or lack a safe-integer id get no reply. The forwarded body carries the document's
// location.href as url; a handler rejection is wrapped in an {ok:false,error} envelope so the
// page's promise rejects with the message.
const std::string_view bridge = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tfBridge;
  if (!handler) return;
  function answer(id, text) {
    window.dispatchEvent(new CustomEvent('tfshell-reply', { detail: id + ':' + text }));
  }
  window.addEventListener('tfshell-invoke', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var m;
    try { m = JSON.parse(d); } catch (err) { return; }
    if (!m || !Number.isSafeInteger(m.id)) return;
    var id = m.id;
    var body = JSON.stringify({ cmd: String(m.cmd), args: m.args, url: String(location.href) });
    handler.postMessage(body).then(
      function (reply) { answer(id, String(reply)); },
      function (err) { answer(id, JSON.stringify({ ok: false, error: String(err && err.message || err) })); });
  });
})();
)JS";

}  // namespace tf::shell::scripts
