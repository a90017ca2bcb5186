import { afterEach, describe, expect, it, vi } from "vitest";

const macUa = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const windowsUa = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
const linuxUa = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)";

/** A fresh page: new module state, the given query string and user agent. */
async function openPage(search: string, userAgent: string, bridge = false) {
  vi.resetModules();
  history.replaceState(null, "", `/index.html${search}`);
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue(userAgent);
  if (bridge) vi.stubGlobal("__qxIpc", { invoke: async () => null, listen: async () => 1, unlisten: async () => {} });
  document.documentElement.className = "";
  return import("./platform");
}

afterEach(() => {
  vi.unstubAllGlobals();
  history.replaceState(null, "", "/");
});

describe("platform", () => {
  it.each([
    ["", macUa, "macos"],
    ["", windowsUa, "windows"],
    ["", linuxUa, "macos"],
    ["?platform=windows", macUa, "windows"],
    ["?platform=macos", windowsUa, "macos"],
    ["?platform=linux", windowsUa, "windows"],
    ["?platform=Windows", macUa, "macos"],
    ["?platform=", windowsUa, "windows"],
    ["?session=live&platform=windows", linuxUa, "windows"],
  ])("query %j with the given user agent gives %s", async (search, ua, expected) => {
    const { platform, isWindows } = await openPage(search, ua);
    expect(platform()).toBe(expected);
    expect(isWindows()).toBe(expected === "windows");
  });

  it("is taken once per page and kept", async () => {
    const { platform } = await openPage("?platform=windows", macUa);
    expect(platform()).toBe("windows");
    history.replaceState(null, "", "/index.html?platform=macos");
    expect(platform()).toBe("windows");
  });
});

describe("root classes", () => {
  it.each([
    { name: "preview on a Mac", search: "", ua: macUa, bridge: false, classes: ["preview"] },
    { name: "preview asking for the native look", search: "?native=1", ua: linuxUa, bridge: false, classes: ["native-glass", "preview"] },
    { name: "preview of the Windows variant", search: "?platform=windows", ua: macUa, bridge: false, classes: ["platform-windows", "preview"] },
    { name: "native on a Mac", search: "", ua: macUa, bridge: true, classes: ["native-glass"] },
    { name: "native elsewhere", search: "?native=0", ua: linuxUa, bridge: true, classes: [] },
  ])("$name", async ({ search, ua, bridge, classes }) => {
    const { applyRootClasses } = await openPage(search, ua, bridge);
    applyRootClasses();
    expect([...document.documentElement.classList].sort()).toEqual([...classes].sort());
  });

  it("accessibility classes round-trip through the root element", async () => {
    const { applyAccessibilityClasses, accessibilityFromRootClasses, accessibilityFromMediaQueries } = await openPage("", macUa);
    const prefs = { reduceTransparency: true, increaseContrast: false, reduceMotion: true };
    applyAccessibilityClasses(prefs);
    expect(document.documentElement.classList.contains("reduce-transparency")).toBe(true);
    expect(accessibilityFromRootClasses()).toEqual(prefs);
    applyAccessibilityClasses({ reduceTransparency: false, increaseContrast: true, reduceMotion: false });
    expect(accessibilityFromRootClasses()).toEqual({ reduceTransparency: false, increaseContrast: true, reduceMotion: false });
    // No media queries in this environment: everything is off.
    expect(accessibilityFromMediaQueries()).toEqual({ reduceTransparency: false, increaseContrast: false, reduceMotion: false });
  });
});
