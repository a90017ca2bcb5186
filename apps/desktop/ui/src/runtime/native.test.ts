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

  it("keeps the bottom edge when a second height change starts while the first is under way", async () => {
    // A window whose every command takes its own time, and whose setters move it.
    const w = { x: 100, y: 500, width: 820, height: 200 };
    const sizes: number[] = [];
    const delays: Record<string, number> = {
      "window:scale_factor": 1,
      "window:outer_position": 5,
      "window:outer_size": 1,
      "window:set_size": 7,
      "window:set_position": 3,
    };
    const bridge: IpcBridge = {
      invoke: (command, args) =>
        new Promise((resolve) =>
          setTimeout(() => {
            if (command === "window:scale_factor") resolve(1);
            else if (command === "window:outer_position") resolve({ x: w.x, y: w.y });
            else if (command === "window:outer_size") resolve({ width: w.width, height: w.height });
            else {
              if (command === "window:set_size") {
                Object.assign(w, args);
                sizes.push(w.height);
              }
              if (command === "window:set_position") Object.assign(w, args);
              resolve(null);
            }
          }, delays[command] ?? 0),
        ),
      listen: async () => 1,
      unlisten: async () => {},
    };
    const runtime = createNativeRuntime(bridge);
    const first = runtime.windows.setCurrentHeightKeepingBottom(120);
    // The second reads the position before the first moves the window, and the size
    // after the first resized it.
    await new Promise((r) => setTimeout(r, 9));
    const second = runtime.windows.setCurrentHeightKeepingBottom(150);
    // A third while the second still waits for its turn: the second takes its height.
    const third = runtime.windows.setCurrentHeightKeepingBottom(170);
    await Promise.all([first, second, third]);
    expect(sizes).toEqual([120, 170]);
    expect(w.height).toBe(170);
    expect(w.y + w.height).toBe(700);
  });

  it("a height change never folds into one waiting behind a later change of another kind", async () => {
    // A window whose setters move it.
    const w = { x: 0, y: 500, width: 820, height: 200 };
    const bridge: IpcBridge = {
      invoke: async (command, args) => {
        if (command === "window:scale_factor") return 1;
        if (command === "window:outer_position") return { x: w.x, y: w.y };
        if (command === "window:outer_size") return { width: w.width, height: w.height };
        if (command === "window:set_size" || command === "window:set_position") Object.assign(w, args);
        return null;
      },
      listen: async () => 1,
      unlisten: async () => {},
    };
    const runtime = createNativeRuntime(bridge);
    // Asked for one after another before any has run: they end in the order asked.
    await Promise.all([
      runtime.windows.setCurrentHeightKeepingBottom(150),
      runtime.windows.setCurrentSize(320, 180),
      runtime.windows.setCurrentHeightKeepingBottom(120),
    ]);
    expect({ width: w.width, height: w.height }).toEqual({ width: 320, height: 120 });
    // Folding still joins height changes that follow one another.
    await Promise.all([runtime.windows.setCurrentHeightKeepingBottom(130), runtime.windows.setCurrentHeightKeepingBottom(140)]);
    expect(w.height).toBe(140);
  });

  it("a failed window change does not hold back the next one", async () => {
    let failNext = true;
    const bridge = fakeBridge({ scale: 1, x: 0, y: 500, width: 820, height: 200 });
    bridge.invoke.mockImplementation(async (command) => {
      if (command === "window:scale_factor") {
        if (failNext) {
          failNext = false;
          throw { code: "window.gone", message: "gone" };
        }
        return 1;
      }
      if (command === "window:outer_position") return { x: 0, y: 500 };
      if (command === "window:outer_size") return { width: 820, height: 200 };
      return null;
    });
    const runtime = createNativeRuntime(bridge);
    await expect(runtime.windows.setCurrentHeightKeepingBottom(120)).rejects.toBeTruthy();
    await runtime.windows.setCurrentHeightKeepingBottom(150);
    expect(setters(bridge)).toEqual([
      ["window:set_size", { width: 820, height: 150 }],
      ["window:set_position", { x: 0, y: 550 }],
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
