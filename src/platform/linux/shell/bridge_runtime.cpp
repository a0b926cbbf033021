/*
 * Builds the script that links a page to the program. The script sends each call as JSON text to
 * the "vorel" message handler and keeps its promise in a map under the call's id until
 * __vorel_reply__ comes back with that id. Events arrive through __vorel_event__, which hands the
 * payload to the handlers registered under that name. The label and nonce are filled in on the C++
 * side before the page gets the text.
 */
#include "platform/linux/shell/bridge_runtime.hpp"

#include <nlohmann/json.hpp>

namespace vorel::linux_backend {
namespace {

// The two placeholders stand without quotes because the JSON text put in their place brings its
// own. Two listeners for one event send a single event|listen, and event|unlisten goes out when
// the last of them leaves. Calls and handlers draw ids from the same counter, so replies may come
// in another order than the calls. A throwing handler is rethrown from a timer, so the remaining
// handlers still run.
constexpr std::string_view runtime_template = R"JS((function () {
  "use strict";
  const LABEL = __LABEL__;
  const NONCE = __NONCE__;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorel;
  if (!channel) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ nonce: NONCE, id: id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  async function listen(event, handler) {
    event = String(event);
    let handlers = listeners.get(event);
    const first = !handlers;
    if (!handlers) {
      handlers = new Map();
      listeners.set(event, handlers);
    }
    const id = nextId++;
    handlers.set(id, handler);
    if (first) {
      try {
        await invoke("event|listen", { event: event });
      } catch (e) {
        handlers.delete(id);
        if (handlers.size === 0) listeners.delete(event);
        throw e;
      }
    }
    return function unlisten() {
      const current = listeners.get(event);
      if (!current || !current.delete(id)) return;
      if (current.size === 0) {
        listeners.delete(event);
        invoke("event|unlisten", { event: event }).catch(function () {});
      }
    };
  }

  function saveDialog(options) {
    return invoke("dialog|save", { defaultPath: options && options.defaultPath != null ? String(options.defaultPath) : null });
  }

  function reply(id, ok, text) {
    const value = JSON.parse(text);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function deliver(event, text) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(text);
    for (const handler of Array.from(handlers.values())) {
      try { handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  const hidden = { value: undefined, writable: false, enumerable: false, configurable: false };
  Object.defineProperty(window, "__VOREL__", Object.assign({}, hidden, {
    value: Object.freeze({ invoke: invoke, listen: listen, windowLabel: function () { return LABEL; }, saveDialog: saveDialog })
  }));
  Object.defineProperty(window, "__vorel_reply__", Object.assign({}, hidden, { value: reply }));
  Object.defineProperty(window, "__vorel_event__", Object.assign({}, hidden, { value: deliver }));
})();
)JS";

// Replaces the first match only, and leaves the text as it is when there is none.
void replace_once(std::string& s, std::string_view what, const std::string& with) {
    const auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_runtime_script(std::string_view window_label, std::string_view nonce) {
    std::string script(runtime_template);
    // Dumping as JSON quotes and escapes the value: main becomes "main", a valid JavaScript string
    // literal.
    replace_once(script, "__LABEL__", nlohmann::json(std::string(window_label)).dump());
    replace_once(script, "__NONCE__", nlohmann::json(std::string(nonce)).dump());
    return script;
}

}  // namespace vorel::linux_backend
