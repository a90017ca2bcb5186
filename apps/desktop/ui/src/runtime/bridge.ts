/**
 * The IPC bridge that the desktop web-view kit injects into every page it serves,
 * before any page script runs, as the global `__qxIpc`. Its presence is what tells a
 * page that it runs inside the application.
 *
 * - `invoke(command, args)`: sends a named command (an application command, or one of
 *   the kit's built-in window commands below) with a JSON object of arguments; resolves
 *   with the JSON reply, rejects with the failure value ({code, message} for application
 *   commands).
 * - `listen(event, handler)`: subscribes the page to a named event, whichever window
 *   it was addressed to; the handler receives the payload only. Resolves with a
 *   subscription id.
 * - `unlisten(event, id)`: releases that subscription.
 * - `keyboard` (optional): the kind of keyboard the user types on, as the application
 *   knows it. "linux" means a PC keyboard under Linux, whose shortcuts read with the
 *   PC ordering and the key written "Super"; absent on other systems.
 *
 * Built-in window commands used by the size helpers (granted to every window):
 * "window:scale_factor" -> number; "window:outer_position" -> {x, y} and
 * "window:outer_size" -> {width, height}, both in physical pixels;
 * "window:set_size" {width, height} and "window:set_position" {x, y}, both in logical
 * units. For the title areas that move the window: "window:start_dragging" (the window
 * follows the pressed pointer until it is released) and "window:internal_toggle_maximize".
 */
export interface IpcBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  readonly keyboard?: string;
}

export const bridgeGlobalName = "__qxIpc";

export const builtinWindowCommands = {
  scaleFactor: "window:scale_factor",
  outerPosition: "window:outer_position",
  outerSize: "window:outer_size",
  setSize: "window:set_size",
  setPosition: "window:set_position",
  startDragging: "window:start_dragging",
  toggleMaximize: "window:internal_toggle_maximize",
} as const;

/** The injected bridge, or null in an ordinary browser. */
export function findBridge(): IpcBridge | null {
  const scope = globalThis as Record<string, unknown>;
  const bridge = scope[bridgeGlobalName];
  return typeof bridge === "object" && bridge !== null ? (bridge as IpcBridge) : null;
}
