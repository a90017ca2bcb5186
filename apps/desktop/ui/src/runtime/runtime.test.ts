import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("getRuntime", () => {
  it("in a browser loads the preview runtime once and keeps it", async () => {
    vi.resetModules();
    const { getRuntime, isNative } = await import("./runtime");
    const { getMockRuntime } = await import("../preview/mock");
    expect(isNative()).toBe(false);
    const first = getRuntime();
    expect(getRuntime()).toBe(first);
    expect(await first).toBe(getMockRuntime());
    expect(window.__qxMock).toBe(getMockRuntime().controls);
  });

  it("inside the application forwards to the injected bridge", async () => {
    vi.resetModules();
    const bridge = {
      invoke: vi.fn(async (command: string) => ({ echoed: command })),
      listen: vi.fn(async () => 1),
      unlisten: vi.fn(async () => {}),
    };
    vi.stubGlobal("__qxIpc", bridge);
    const { getRuntime, isNative } = await import("./runtime");
    expect(isNative()).toBe(true);
    const runtime = await getRuntime();
    await expect(runtime.invoke("get_account")).resolves.toEqual({ echoed: "get_account" });
    expect(bridge.invoke).toHaveBeenCalledWith("get_account", {});
  });
});

describe("product identity", () => {
  it("derives what the pages show", async () => {
    const { productInfo } = await import("./product");
    expect(productInfo).toEqual({
      displayName: "Orvandelle",
      bundleId: "io.orvandelle.desktop",
      isPlaceholder: false,
      virtualMicName: "Orvandelle Mic",
      virtualFeedName: "Orvandelle Feed (do not select)",
      webAddress: "https://orvandelle.example",
    });
  });

  it("the command and event tables hold 53 and 15 distinct names", async () => {
    const { allCommands, allEvents } = await import("./names");
    expect(new Set(allCommands).size).toBe(53);
    expect(allCommands[0]).toBe("get_session_snapshot");
    expect(allCommands[52]).toBe("request_meeting_summary");
    expect(new Set(allEvents).size).toBe(15);
  });
});
