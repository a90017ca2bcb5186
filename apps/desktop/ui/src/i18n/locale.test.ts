// Choosing the interface language and the formatting locale.
import { afterEach, describe, expect, it, vi } from "vitest";
import { currentLocale, formatLocale, formatNumber, resolveLocale, setLocale } from "./locale";
import { localeFallbacks, uiLocales, type UiLocale } from "./tables";

afterEach(() => setLocale("zh-CN"));

describe("resolveLocale", () => {
  it.each<[string | null | undefined, UiLocale]>([
    [undefined, "zh-CN"],
    [null, "zh-CN"],
    ["", "zh-CN"],
    ["zh", "zh-CN"],
    ["zh-CN", "zh-CN"],
    ["zh_CN", "zh-CN"],
    ["zh-SG", "zh-CN"],
    ["zh-Hans-HK", "zh-CN"],
    ["zh-TW", "zh-TW"],
    ["zh_TW", "zh-TW"],
    ["zh_HK", "zh-TW"],
    ["zh-MO", "zh-TW"],
    ["zh-Hant", "zh-TW"],
    ["zh-Hant-TW", "zh-TW"],
    ["zh_Hant_HK", "zh-TW"],
    ["pt", "pt-BR"],
    ["pt-PT", "pt-BR"],
    ["pt_BR", "pt-BR"],
    ["en", "en"],
    ["en-GB", "en"],
    ["EN_us", "en"],
    ["fr-CA", "fr"],
    ["de-AT", "de"],
    ["es-419", "es"],
    ["es_MX", "es"],
    ["ja-JP", "ja"],
    ["ko-KR", "ko"],
    ["it-CH", "it"],
    ["id-ID", "id"],
    ["vi-VN", "vi"],
    ["ru", "en"],
    ["ru-RU", "en"],
    ["nl", "en"],
    ["ms-MY", "en"],
    ["english", "en"],
  ])("%s resolves to %s", (tag, want) => {
    expect(resolveLocale(tag)).toBe(want);
  });

  it("maps every interface language to itself", () => {
    for (const locale of uiLocales) expect(resolveLocale(locale)).toBe(locale);
  });
});

describe("fallback chains", () => {
  it.each<[UiLocale, UiLocale[]]>([
    ["zh-CN", ["en"]],
    ["zh-TW", ["zh-CN", "en"]],
    ["en", ["zh-CN"]],
    ["ja", ["en", "zh-CN"]],
    ["ko", ["en", "zh-CN"]],
    ["de", ["en", "zh-CN"]],
    ["fr", ["en", "zh-CN"]],
    ["es", ["en", "zh-CN"]],
    ["pt-BR", ["en", "zh-CN"]],
    ["it", ["en", "zh-CN"]],
    ["id", ["en", "zh-CN"]],
    ["vi", ["en", "zh-CN"]],
  ])("%s falls back to %j", (locale, want) => {
    expect(localeFallbacks[locale]).toEqual(want);
  });

  it("lists the twelve interface languages in picker order", () => {
    expect(uiLocales).toEqual(["zh-CN", "zh-TW", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "it", "id", "vi"]);
  });
});

describe("current locale", () => {
  it("starts in zh-CN on a fresh page", async () => {
    vi.resetModules();
    const fresh = await import("./locale");
    expect(fresh.currentLocale()).toBe("zh-CN");
  });

  it("is set with the document's lang attribute", () => {
    setLocale("pt-BR");
    expect(currentLocale()).toBe("pt-BR");
    expect(document.documentElement.lang).toBe("pt-BR");
  });

  it("resolves a tag that is not an interface language", () => {
    setLocale("zh_HK" as UiLocale);
    expect(currentLocale()).toBe("zh-TW");
    expect(document.documentElement.lang).toBe("zh-TW");
  });
});

describe("formatting", () => {
  it.each<[UiLocale, string]>([
    ["es", "es-419"],
    ["en", "en"],
    ["zh-TW", "zh-TW"],
    ["pt-BR", "pt-BR"],
  ])("%s formats as %s", (locale, want) => {
    expect(formatLocale(locale)).toBe(want);
  });

  it("defaults to the current locale", () => {
    setLocale("es");
    expect(formatLocale()).toBe("es-419");
  });

  it.each<[UiLocale, number, string]>([
    ["es", 12345.5, "12,345.5"],
    ["en", 12345.5, "12,345.5"],
    ["de", 12345.5, "12.345,5"],
    ["fr", 1234567, "1\u202f234\u202f567"],
    ["zh-CN", 1234567, "1,234,567"],
  ])("%s groups %d as %s", (locale, value, want) => {
    setLocale(locale);
    expect(formatNumber(value)).toBe(want);
  });
});
