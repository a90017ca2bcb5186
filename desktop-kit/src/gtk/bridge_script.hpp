/*
 * Lets a page call native commands and receive native events over one message channel. Each call
 * sends JSON with a command and its arguments; the reply carries either ok, which becomes the
 * result, or err, which is thrown. Events come in through __dispatch, which runs the handlers that
 * listen stored under the event name and the id from the native reply.
 */
#pragma once

// The page side of the IPC bridge, injected at document start into the top frame of
// the application's own pages. `__QX_ORIGIN__` is replaced by the application origin,
// `__QX_MAX_MESSAGE__` by the largest message the native side takes, in bytes.
namespace qx::kit::detail {

// __QX_MAX_MESSAGE__ stands bare in an expression and must become a number, while __QX_ORIGIN__
// sits inside quotes. The test for window.__qxIpc makes a second run do nothing, as the property
// cannot be defined again. Dispatch walks a copy of the handlers, so one may unlisten meanwhile,
// and one that throws does not stop the rest.
inline constexpr const char* k_bridge_script = R"JS((() => {
  "use strict";
  if (`${window.location.protocol}//${window.location.host}` !== "__QX_ORIGIN__" || window.__qxIpc) return;
  const channel = window.webkit.messageHandlers.qxIpc;
  const handlers = new Map();  // event -> Map(id -> handler)

  async function call(cmd, args) {
    const message = JSON.stringify({ cmd, args: args ?? {} });
    // Refused here, before the application copies it: a message longer in UTF-16 units
    // is longer still in the UTF-8 bytes the native side counts (which checks again).
    if (message.length > __QX_MAX_MESSAGE__) throw { code: "invalid_argument", message: "message too large" };
    const text = await channel.postMessage(message);
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
    throw reply.err;
  }

  const ipc = {
    // The pages read shortcuts in the order and key names of the keyboard the user has.
    keyboard: "linux",
    invoke: (cmd, args) => call(cmd, args),
    async listen(event, handler) {
      const id = await call("event:listen", { event });
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      return id;
    },
    async unlisten(event, id) {
      handlers.get(event)?.delete(id);
      await call("event:unlisten", { event, id });
    },
  };
  Object.defineProperty(ipc, "__dispatch", {
    value(event, payload) {
      for (const handler of [...(handlers.get(event)?.values() ?? [])]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(window, "__qxIpc", { value: Object.freeze(ipc), writable: false, configurable: false });

  // A press on an element marked as a drag region moves the window; a double press
  // toggles maximize. Presses on its children (buttons, fields) are theirs.
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-qx-drag-region")) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "window:internal_toggle_maximize" : "window:start_dragging";
    call(cmd, {}).catch((error) => console.error(error));
  }, true);
})();
)JS";

}  // namespace qx::kit::detail
