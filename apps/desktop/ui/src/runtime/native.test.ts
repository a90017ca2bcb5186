import { describe, expect, it, vi } from "vitest";
import type { IpcBridge } from "./bridge";
import { createNativeRuntime } from "./native";

/** A bridge whose window sits at the given physical position and size. */
function fakeBridge(window: { scale: number; x: number; y: number; width: number; height: number }) {
  const bridge = {
    invoke: vi.fn<IpcBridge["invoke"]>(async (command) => {
      switch (command) {
        case "window:scale_factor":
          return window.scale;
        case "window:outer_position":
          return { x: window.x, y: window.y };
        case "window:outer_size":
          return { width: window.width, height: window.height };
        default:
          return null;
      }
    }),
    listen: vi.fn<IpcBridge["listen"]>(async () => 17),
    unlisten: vi.fn<IpcBridge["unlisten"]>(async () => {}),
  };
  return bridge;
}

const setters = (bridge: ReturnType<typeof fakeBridge>) =>
  bridge.invoke.mock.calls.filter(([command]) => command.startsWith("window:set_"));

describe("native runtime", () => {
  it("sends an empty argument object when none is given", async () => {
    const bridge = fakeBridge({ scale: 1, x: 0, y: 0, width: 0, height: 0 });
    const runtime = createNativeRuntime(bridge);
    await runtime.invoke("get_settings");
    await runtime.invoke("get_meeting", { id: "m" });
    expect(bridge.invoke.mock.calls).toEqual([
      ["get_settings", {}],
      ["get_meeting", { id: "m" }],
    ]);
  });

  it("releases a subscription by its id", async () => {
    const bridge = fakeBridge({ scale: 1, x: 0, y: 0, width: 0, height: 0 });
    const runtime = createNativeRuntime(bridge);
    const handler = () => {};
    const unlisten = await runtime.listen("session:state", handler);
    expect(bridge.listen).toHaveBeenCalledWith("session:state", handler);
    await unlisten();
    expect(bridge.unlisten.mock.calls).toEqual([["session:state", 17]]);
  });

  it.each([
    { scale: 1, x: 100, y: 500, width: 820, height: 200, expectSize: { width: 820, height: 120 }, expectPos: { x: 100, y: 580 } },
    { scale: 2, x: 200, y: 1000, width: 1640, height: 400, expectSize: { width: 820, height: 120 }, expectPos: { x: 100, y: 580 } },
    { scale: 1, x: 0, y: 580, width: 820, height: 120, expectSize: { width: 820, height: 300 }, expectPos: { x: 0, y: 400 } },
  ])("keeps the bottom edge when the height changes (scale $scale)", async (w) => {
    const bridge = fakeBridge(w);
    const runtime = createNativeRuntime(bridge);
    await runtime.windows.setCurrentHeightKeepingBottom(w.expectSize.height);
    expect(setters(bridge)).toEqual([
      ["window:set_size", w.expectSize],
      ["window:set_position", w.expectPos],
    ]);
  });

  it("sets the size in logical units", async () => {
    const bridge = fakeBridge({ scale: 2, x: 0, y: 0, width: 0, height: 0 });
    await createNativeRuntime(bridge).windows.setCurrentSize(820, 220);
    expect(setters(bridge)).toEqual([["window:set_size", { width: 820, height: 220 }]]);
  });

  it("moves and maximizes through the kit's window commands", async () => {
    const bridge = fakeBridge({ scale: 1, x: 0, y: 0, width: 0, height: 0 });
    const runtime = createNativeRuntime(bridge);
    await runtime.windows.startDragging();
    await runtime.windows.toggleMaximize();
    expect(bridge.invoke.mock.calls).toEqual([
      ["window:start_dragging", {}],
      ["window:internal_toggle_maximize", {}],
    ]);
  });
});
