// Shortcut bindings as the user reads them on each kind of keyboard.
import { afterEach, describe, expect, it, vi } from "vitest";
import { formatHotkey, type HotkeyStyle } from "./hotkeys";

afterEach(() => {
  vi.unstubAllGlobals();
  history.replaceState(null, "", "/");
});

describe("formatHotkey", () => {
  it.each<[string, string, string, string]>([
    // binding, mac, windows, linux
    ["Alt+Super+T", "⌥⌘T", "Win+Alt+T", "Super+Alt+T"],
    ["Alt+Space", "⌥ Space", "Alt+Space", "Alt+Space"],
    ["Ctrl+Alt+M", "⌃⌥M", "Ctrl+Alt+M", "Ctrl+Alt+M"],
    ["Super+Shift+Comma", "⌘⇧ Comma", "Win+Shift+Comma", "Super+Shift+Comma"],
    ["shift+control+option+command+k", "⇧⌃⌥⌘K", "Win+Ctrl+Alt+Shift+K", "Super+Ctrl+Alt+Shift+K"],
    [" Meta + cmd + a ", "⌘⌘A", "Win+A", "Super+A"],
    ["F5", "F5", "F5", "F5"],
    ["Space+Alt", "Space⌥", "Alt+Space", "Alt+Space"],
    ["", "", "", ""],
  ])("%j", (binding, mac, windows, linux) => {
    const shown = (style: HotkeyStyle) => formatHotkey(binding, style);
    expect([shown("mac"), shown("windows"), shown("linux")]).toEqual([mac, windows, linux]);
  });
});

describe("hotkeyStyle", () => {
  async function page(search: string, keyboard: string | undefined) {
    vi.resetModules();
    history.replaceState(null, "", `/index.html${search}`);
    if (keyboard !== undefined) {
      vi.stubGlobal("__qxIpc", { invoke: async () => null, listen: async () => 1, unlisten: async () => {}, keyboard });
    }
    return (await import("./hotkeys")).hotkeyStyle();
  }

  it.each<[string, string, string | undefined, HotkeyStyle]>([
    ["the preview on the default platform", "", undefined, "mac"],
    ["the preview of the Windows variant", "?platform=windows", undefined, "windows"],
    ["the application on a Linux keyboard", "", "linux", "linux"],
    ["a Linux keyboard wins over the Windows variant", "?platform=windows", "linux", "linux"],
    ["another keyboard the application names", "", "mac", "mac"],
  ])("%s", async (_name, search, keyboard, style) => {
    expect(await page(search, keyboard)).toBe(style);
  });
});
