import { describe, expect, it, vi } from "vitest";

describe("loading the string tables", () => {
  it.each<[string, string[]]>([
    ["ja", ["en", "ja", "zh-CN"]],
    ["zh-TW", ["en", "zh-CN", "zh-TW"]],
    ["zh-CN", ["en", "zh-CN"]],
  ])("a page in %s loads only that language's chain", async (locale, want) => {
    vi.resetModules();
    const tables = await import("./tables");
    expect(tables.isLocaleLoaded(locale as never)).toBe(false);
    const loaded = vi.fn();
    tables.onTableLoaded(loaded);
    await tables.loadLocale(locale as never);
    expect(Object.keys(tables.stringTables).sort()).toEqual(want);
    expect(tables.isLocaleLoaded(locale as never)).toBe(true);
    expect(loaded).toHaveBeenCalledTimes(want.length);
    await tables.loadLocale(locale as never);
    expect(loaded).toHaveBeenCalledTimes(want.length);
  });

  it("a lookup passes over tables not loaded yet", async () => {
    vi.resetModules();
    const tables = await import("./tables");
    const { setLocale } = await import("./locale");
    const { translate } = await import("./translate");
    setLocale("ja");
    expect(translate("status.live")).toBe("status.live");
    await tables.loadLocale("en");
    expect(translate("status.live")).toBe("Translating");
    await tables.loadLocale("ja");
    expect(translate("status.live")).toBe("翻訳中");
  });
});
