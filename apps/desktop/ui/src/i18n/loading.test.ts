import { describe, expect, it, vi } from "vitest";

describe("loading the string tables", () => {
  it("the default language and English are there from the start", async () => {
    vi.resetModules();
    const tables = await import("./tables");
    expect(Object.keys(tables.stringTables).sort()).toEqual(["en", "zh-CN"]);
    expect(tables.isLocaleLoaded("zh-CN")).toBe(true);
    expect(tables.isLocaleLoaded("en")).toBe(true);
    const loaded = vi.fn();
    tables.onTableLoaded(loaded);
    await tables.loadLocale("zh-CN");
    await tables.loadLocale("en");
    expect(loaded).not.toHaveBeenCalled();
  });

  it.each<[string, string[]]>([
    ["ja", ["en", "ja", "zh-CN"]],
    ["zh-TW", ["en", "zh-CN", "zh-TW"]],
  ])("a page in %s fetches only that language's own table, once", async (locale, want) => {
    vi.resetModules();
    const tables = await import("./tables");
    expect(tables.isLocaleLoaded(locale as never)).toBe(false);
    const loaded = vi.fn();
    tables.onTableLoaded(loaded);
    await tables.loadLocale(locale as never);
    expect(Object.keys(tables.stringTables).sort()).toEqual(want);
    expect(tables.isLocaleLoaded(locale as never)).toBe(true);
    expect(loaded).toHaveBeenCalledTimes(1);
    await tables.loadLocale(locale as never);
    expect(loaded).toHaveBeenCalledTimes(1);
  });

  it("a lookup passes over tables not loaded yet", async () => {
    vi.resetModules();
    const tables = await import("./tables");
    const { setLocale } = await import("./locale");
    const { translate } = await import("./translate");
    setLocale("ja");
    expect(translate("status.live")).toBe("Translating");
    await tables.loadLocale("ja");
    expect(translate("status.live")).toBe("翻訳中");
  });
});
