import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockRuntime, previewWindowCommands, replyDelayMs } from "./mock";
import { defaultMockOptions } from "./options";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Records when a promise settles, without awaiting it. */
function track<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error: unknown) => Object.assign(state, { settled: true, error }),
  );
  return state;
}

describe("preview dispatch", () => {
  it.each(["no_such_command", "get_session_snapshot"])("a command without a handler (%s) fails as internal", async (name) => {
    const runtime = createMockRuntime(defaultMockOptions());
    delete runtime.handlers.get_session_snapshot;
    await expect(runtime.invoke(name)).rejects.toEqual({ code: "internal", message: `No mock for ${name}` });
  });

  it("answers after the reply delay with a copy of the handler's result", async () => {
    const runtime = createMockRuntime(defaultMockOptions());
    const state = { nested: { value: 1 } };
    runtime.handlers.sample = () => state;
    const reply = track(runtime.invoke("sample"));
    await vi.advanceTimersByTimeAsync(replyDelayMs - 1);
    expect(reply.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(reply.value).toEqual({ nested: { value: 1 } });
    expect(reply.value).not.toBe(state);
    (reply.value as typeof state).nested.value = 2;
    expect(state.nested.value).toBe(1);
  });

  it("handlers see a copy of the arguments and reply null for nothing", async () => {
    const runtime = createMockRuntime(defaultMockOptions());
    const received: unknown[] = [];
    runtime.handlers.sample = (args) => {
      received.push(args);
    };
    const args = { request: { id: "a" } };
    const reply = track(runtime.invoke("sample", args));
    args.request.id = "changed";
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect(reply.value).toBeNull();
    expect(received).toEqual([{ request: { id: "a" } }]);
  });

  it.each<[string, () => unknown, unknown]>([
    ["an application error", () => { throw { code: "not_found", message: "no such meeting" }; }, { code: "not_found", message: "no such meeting" }],
    ["a script error", () => { throw new Error("mock bug"); }, { code: "internal", message: "mock bug" }],
    ["an asynchronous failure", () => Promise.reject({ code: "update.not_ready", message: "nothing downloaded" }), { code: "update.not_ready", message: "nothing downloaded" }],
  ])("a handler that fails with %s rejects with an AppError", async (_name, handler, expected) => {
    const runtime = createMockRuntime(defaultMockOptions());
    runtime.handlers.sample = handler;
    const reply = track(runtime.invoke("sample"));
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect(reply.error).toEqual(expected);
  });

  it("records the commands the page sent, known or not", async () => {
    const runtime = createMockRuntime(defaultMockOptions());
    void runtime.invoke("get_accessibility_prefs");
    void runtime.invoke("show_main_window", { route: "/settings" }).catch(() => {});
    void runtime.invoke("nope").catch(() => {});
    expect(runtime.controls.sentCommands()).toEqual([
      { command: "get_accessibility_prefs", args: {} },
      { command: "show_main_window", args: { route: "/settings" } },
      { command: "nope", args: {} },
    ]);
    runtime.controls.clearSentCommands();
    expect(runtime.controls.sentCommands()).toEqual([]);
    await vi.advanceTimersByTimeAsync(replyDelayMs);
  });
});

describe("answers set by a test", () => {
  it("replace the preview's answer, see its own handler, and restore it when cleared", async () => {
    const runtime = createMockRuntime(defaultMockOptions());
    runtime.controls.answer("get_settings", (args, preview) => ({ args, own: (preview?.({}) as { uiLanguage: string }).uiLanguage }));
    const replaced = track(runtime.invoke("get_settings", { x: 1 }));
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect(replaced.value).toEqual({ args: { x: 1 }, own: "zh-CN" });

    runtime.controls.answer("get_settings", null);
    const own = track(runtime.invoke("get_settings"));
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect((own.value as { uiLanguage: string }).uiLanguage).toBe("zh-CN");
    runtime.dispose();
  });
});

describe("preview events", () => {
  it("delivers in the next microtask one copy shared by the listeners", async () => {
    const runtime = createMockRuntime(defaultMockOptions());
    const a: unknown[] = [];
    const b: unknown[] = [];
    await runtime.listen("settings:changed", (p) => a.push(p));
    await runtime.listen("settings:changed", (p) => b.push(p));
    const payload = { uiLanguage: "en" };
    runtime.controls.emit("settings:changed", payload);
    expect(a).toEqual([]);
    await Promise.resolve();
    expect(a).toEqual([{ uiLanguage: "en" }]);
    expect(a[0]).toBe(b[0]);
    expect(a[0]).not.toBe(payload);
  });

  it("an unregistered listener gets nothing, even for an event already on its way", async () => {
    const runtime = createMockRuntime(defaultMockOptions());
    const seen: unknown[] = [];
    const unlisten = await runtime.listen("app:alert", (p) => seen.push(p));
    runtime.controls.emit("app:alert", { id: "alert-1" });
    await unlisten();
    runtime.controls.emit("app:alert", { id: "alert-2" });
    await Promise.resolve();
    expect(seen).toEqual([]);
  });

  it("a throwing listener does not keep the event from the others", async () => {
    const report = vi.fn();
    vi.stubGlobal("reportError", report);
    const runtime = createMockRuntime(defaultMockOptions());
    const seen: unknown[] = [];
    await runtime.listen("tray:opening", () => {
      throw new Error("listener bug");
    });
    await runtime.listen("tray:opening", (p) => seen.push(p));
    runtime.controls.emit("tray:opening");
    await Promise.resolve();
    expect(seen).toEqual([undefined]);
    expect(report).toHaveBeenCalledTimes(1);
    vi.unstubAllGlobals();
  });

  it("accessibility changes are answered and announced", async () => {
    const runtime = createMockRuntime({ ...defaultMockOptions(), a11y: { reduceTransparency: true, increaseContrast: false, reduceMotion: false } });
    const seen: unknown[] = [];
    await runtime.listen("app:accessibility", (p) => seen.push(p));
    const first = track(runtime.invoke("get_accessibility_prefs"));
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect(first.value).toEqual({ reduceTransparency: true, increaseContrast: false, reduceMotion: false });
    const changed = { reduceTransparency: false, increaseContrast: true, reduceMotion: true };
    runtime.controls.setAccessibility(changed);
    await Promise.resolve();
    expect(seen).toEqual([changed]);
    const second = track(runtime.invoke("get_accessibility_prefs"));
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect(second.value).toEqual(changed);
  });

  it("two runtimes share no state", async () => {
    const one = createMockRuntime(defaultMockOptions("main"));
    const two = createMockRuntime(defaultMockOptions("overlay"));
    const seen: unknown[] = [];
    await two.listen("app:accessibility", (p) => seen.push(p));
    one.controls.setAccessibility({ reduceTransparency: true, increaseContrast: true, reduceMotion: true });
    void one.invoke("log_ui_error", { line: "from one" });
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect(seen).toEqual([]);
    expect(two.engine.accessibility.reduceMotion).toBe(false);
    expect(one.engine.uiLog).toEqual(["from one"]);
    expect(two.engine.uiLog).toEqual([]);
    expect(two.controls.sentCommands()).toEqual([]);
  });
});

describe("preview browser actions and lifecycle", () => {
  it("passes the window commands to the browser actions", async () => {
    const actions = { showMainWindow: vi.fn(), openSystemSettings: vi.fn(), openAccountPage: vi.fn(), quitApp: vi.fn() };
    const runtime = createMockRuntime(defaultMockOptions("tray"), actions);
    void runtime.invoke("show_main_window", { route: null });
    void runtime.invoke("show_main_window", { route: "/meetings" });
    void runtime.invoke("open_account_page", { page: "terms" });
    void runtime.invoke("quit_app");
    void runtime.invoke("set_tray_menu", { request: { items: [] } });
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    expect(actions.showMainWindow.mock.calls).toEqual([[null], ["/meetings"]]);
    expect(actions.openAccountPage.mock.calls).toEqual([["terms"]]);
    expect(actions.quitApp).toHaveBeenCalledTimes(1);
    expect(runtime.engine.trayMenu).toEqual({ items: [] });
  });

  it("a first run starts without System Audio and the virtual microphone, and setting them up takes", async () => {
    const runtime = createMockRuntime({ ...defaultMockOptions(), setup: true });
    const ask = async (command: string, args?: Record<string, unknown>) => {
      const reply = runtime.invoke(command as "get_permissions", args as never);
      await vi.advanceTimersByTimeAsync(replyDelayMs);
      return reply;
    };
    expect(await ask("get_permissions")).toEqual({ microphone: "granted", systemAudio: "notDetermined" });
    expect(((await ask("get_device_status")) as { virtualMic: { detail: string } }).virtualMic.detail).toBe("virtualMic.notInstalled");
    expect(await ask("request_permission", { kind: "systemAudio" })).toBe("granted");
    expect(await ask("get_permissions")).toEqual({ microphone: "granted", systemAudio: "granted" });
    const blank = expect(runtime.invoke("install_virtual_mic", { prompt: " " })).rejects.toMatchObject({ code: "invalid_argument" });
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    await blank;
    expect(await ask("install_virtual_mic", { prompt: "Install it?" })).toBe(true);
    expect(((await ask("get_device_status")) as { virtualMic: { detail: string } }).virtualMic.detail).toBe("virtualMic.notSelected");
  });

  it("window operations change nothing but are recorded with the commands", async () => {
    const runtime = createMockRuntime(defaultMockOptions("overlay"));
    await expect(runtime.windows.setCurrentHeightKeepingBottom(120)).resolves.toBeUndefined();
    await expect(runtime.windows.setCurrentSize(820, 220)).resolves.toBeUndefined();
    await runtime.windows.startDragging();
    expect(runtime.controls.sentCommands()).toEqual([
      { command: previewWindowCommands.setCurrentHeightKeepingBottom, args: { height: 120 } },
      { command: previewWindowCommands.setCurrentSize, args: { width: 820, height: 220 } },
      { command: previewWindowCommands.startDragging, args: {} },
    ]);
  });

  it("dispose stops every simulation timer", async () => {
    const runtime = createMockRuntime(defaultMockOptions());
    const ticks = vi.fn();
    runtime.engine.every(66, ticks);
    runtime.engine.after(700, ticks);
    await vi.advanceTimersByTimeAsync(132);
    expect(ticks).toHaveBeenCalledTimes(2);
    runtime.dispose();
    await vi.advanceTimersByTimeAsync(2000);
    expect(ticks).toHaveBeenCalledTimes(2);
    runtime.engine.after(10, ticks);
    await vi.advanceTimersByTimeAsync(20);
    expect(ticks).toHaveBeenCalledTimes(2);
  });
});
