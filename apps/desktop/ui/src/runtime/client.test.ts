import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandName } from "./names";
import type { StartSessionRequest } from "./records";
import type { CommandArgs, UiRuntime, Unlisten } from "./types";

// A scriptable runtime in place of the page's real one.
const fake = vi.hoisted(() => ({
  invoke: vi.fn<(command: string, args?: Record<string, unknown>) => Promise<unknown>>(),
  listen: vi.fn<(event: string, handler: (payload: unknown) => void) => Promise<() => void | Promise<void>>>(),
}));

vi.mock("./runtime", () => ({
  isNative: () => false,
  getRuntime: () =>
    Promise.resolve({
      invoke: (command: string, args?: CommandArgs) => fake.invoke(command, args),
      listen: (event: string, handler: (payload: unknown) => void) => fake.listen(event, handler),
      windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {}, startDragging: async () => {}, toggleMaximize: async () => {} },
    } satisfies UiRuntime),
}));

const { invokeCommand, listenEvent, installErrorHooks } = await import("./client");
const commands = await import("./commands");
const events = await import("./events");

/** Lets every queued promise callback run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** The lines written to the application log through log_ui_error. */
function logLines(): string[] {
  return fake.invoke.mock.calls.filter(([command]) => command === "log_ui_error").map(([, args]) => String(args?.line));
}

beforeEach(() => {
  fake.invoke.mockReset().mockImplementation(async () => null);
  fake.listen.mockReset().mockImplementation(async () => () => {});
});

describe("invokeCommand", () => {
  it("resolves with the reply unchanged and sends the arguments as given", async () => {
    const reply = { status: "idle", nested: [1, 2] };
    fake.invoke.mockResolvedValueOnce(reply);
    await expect(invokeCommand("get_session_snapshot")).resolves.toBe(reply);
    await invokeCommand("get_meeting", { id: "m1" });
    expect(fake.invoke.mock.calls).toEqual([
      ["get_session_snapshot", undefined],
      ["get_meeting", { id: "m1" }],
    ]);
    await settle();
    expect(logLines()).toEqual([]);
  });

  it.each([
    {
      name: "an application error reaches the caller unchanged",
      command: "start_session",
      failure: { code: "session.no_meeting", message: "no meeting app in a call" },
      error: { code: "session.no_meeting", message: "no meeting app in a call" },
      log: ["start_session failed: session.no_meeting: no meeting app in a call"],
    },
    {
      name: "a bare text becomes internal",
      command: "get_settings",
      failure: "store unavailable",
      error: { code: "internal", message: "store unavailable" },
      log: ["get_settings failed: internal: store unavailable"],
    },
    {
      name: "a number becomes an unknown failure",
      command: "stop_session",
      failure: 7,
      error: { code: "internal", message: "Unknown IPC failure" },
      log: ["stop_session failed: internal: Unknown IPC failure"],
    },
    {
      name: "a script error becomes internal with its message",
      command: "list_meetings",
      failure: new RangeError("out of range"),
      error: { code: "internal", message: "out of range" },
      log: ["list_meetings failed: internal: out of range"],
    },
    {
      name: "a failing log write logs nothing about itself",
      command: "log_ui_error",
      failure: { code: "internal", message: "log closed" },
      error: { code: "internal", message: "log closed" },
      log: [],
    },
  ])("$name", async ({ command, failure, error, log }) => {
    fake.invoke.mockImplementation(async (name) => {
      if (name === command) throw failure;
      return null;
    });
    const args = command === "log_ui_error" ? { line: "x" } : undefined;
    await expect(invokeCommand(command as CommandName, args as never)).rejects.toStrictEqual(error);
    await settle();
    const written = logLines().filter((line) => !(command === "log_ui_error" && line === "x"));
    expect(written).toEqual(log);
  });

  it("a failed log write prints one warning and is not retried", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.invoke.mockRejectedValue({ code: "internal", message: "down" });
    await expect(invokeCommand("get_settings")).rejects.toMatchObject({ code: "internal" });
    await settle();
    expect(fake.invoke.mock.calls.map(([name]) => name)).toEqual(["get_settings", "log_ui_error"]);
    expect(warn.mock.calls).toEqual([["[ipc] could not write to the app log"]]);
  });
});

describe("command functions", () => {
  const start: StartSessionRequest = {
    meetingBundleId: null,
    languages: { mine: "zh", theirs: "en" },
    channels: {
      subtitles: true,
      listen: false,
      speakMode: "off",
      pushToTalkPressed: false,
      originalVolumePercent: 20,
      micMuted: false,
    },
    saveTranscript: true,
  };
  it.each([
    ["volume rounds up", () => commands.setOriginalVolume(37.6), "set_original_volume", { percent: 38 }],
    ["volume above 100", () => commands.setOriginalVolume(140), "set_original_volume", { percent: 100 }],
    ["volume below 0", () => commands.setOriginalVolume(-5), "set_original_volume", { percent: 0 }],
    ["main window without a route", () => commands.showMainWindow(), "show_main_window", { route: null }],
    ["main window with a route", () => commands.showMainWindow("/settings"), "show_main_window", { route: "/settings" }],
    ["action items without a limit", () => commands.listOpenActionItems(), "list_open_action_items", { limit: 4 }],
    ["action items with a limit", () => commands.listOpenActionItems(10), "list_open_action_items", { limit: 10 }],
    ["a request command", () => commands.startSession(start), "start_session", { request: start }],
    ["a command without arguments", () => commands.getSettings(), "get_settings", undefined],
  ] as const)("%s", async (_name, call, command, args) => {
    await call();
    expect(fake.invoke.mock.calls).toEqual([[command, args]]);
  });
});

describe("listenEvent", () => {
  it("delivers payloads until unsubscribed, then releases the subscription once", async () => {
    let deliver: (payload: unknown) => void = () => {};
    const release = vi.fn();
    fake.listen.mockImplementation(async (_event, handler) => {
      deliver = handler;
      return release;
    });
    const seen: unknown[] = [];
    const unsubscribe = events.onSettingsChanged((payload) => seen.push(payload));
    await settle();
    expect(fake.listen.mock.calls[0]?.[0]).toBe("settings:changed");
    deliver({ uiLanguage: "en" });
    expect(seen).toEqual([{ uiLanguage: "en" }]);
    unsubscribe();
    unsubscribe();
    expect(release).toHaveBeenCalledTimes(1);
  });

  it("unsubscribing before the subscription exists releases it as soon as it is made", async () => {
    let establish: (unlisten: Unlisten) => void = () => {};
    fake.listen.mockImplementation(() => new Promise((resolve) => (establish = resolve)));
    const release = vi.fn();
    const unsubscribe = listenEvent("session:state", () => {});
    await settle();
    unsubscribe();
    expect(release).not.toHaveBeenCalled();
    establish(release);
    await settle();
    expect(release).toHaveBeenCalledTimes(1);
    unsubscribe();
    expect(release).toHaveBeenCalledTimes(1);
  });

  it("a failed subscription prints one console error and leaves the page working", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.listen.mockRejectedValue(new Error("denied"));
    const unsubscribe = listenEvent("app:alert", () => {});
    await settle();
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0]?.[0]).toBe("[ipc] failed to listen to app:alert");
    expect(() => unsubscribe()).not.toThrow();
  });

  it("the tray-opening handler is called without an argument", async () => {
    let deliver: (payload: unknown) => void = () => {};
    fake.listen.mockImplementation(async (_event, handler) => {
      deliver = handler;
      return () => {};
    });
    const handler = vi.fn();
    events.onTrayOpening(handler);
    await settle();
    deliver({ ignored: true });
    expect(handler.mock.calls).toEqual([[]]);
  });
});

describe("installErrorHooks", () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it("writes uncaught errors and unhandled rejections to the log, once however often installed", async () => {
    installErrorHooks();
    installErrorHooks();

    window.dispatchEvent(
      new ErrorEvent("error", { message: "boom", filename: "http://x/assets/main.js", lineno: 3, colno: 14 }),
    );
    const rejection = (reason: unknown) => {
      const event = new Event("unhandledrejection") as Event & { reason: unknown };
      event.reason = reason;
      window.dispatchEvent(event);
    };
    rejection(new TypeError("bad type"));
    rejection({ code: "not_found", message: "gone" });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    rejection(cyclic);
    await settle();

    expect(logLines()).toEqual([
      "uncaught: boom (http://x/assets/main.js:3:14)",
      "unhandled rejection: TypeError: bad type",
      'unhandled rejection: {"code":"not_found","message":"gone"}',
      "unhandled rejection: [object Object]",
    ]);
  });
});
