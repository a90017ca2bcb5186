// The language catalogue: search, glosses, ordering, the picker's sections and speech rules.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const L = await import("./languages");

beforeAll(async () => {
  await Promise.all([loadLocale("en"), loadLocale("fr"), loadLocale("de")]);
});
beforeEach(() => setLocale("en"));

describe("catalogue", () => {
  it("holds 60 distinct codes, 29 with speech and 9 common ones, all in the catalogue", () => {
    expect(new Set(L.languageCodes).size).toBe(60);
    expect(L.speechLanguages.size).toBe(29);
    for (const code of [...L.speechLanguages, ...L.commonLanguages]) expect(L.languageCodes).toContain(code);
    expect(L.languageCodes.slice(0, 3)).toEqual(["zh", "en", "ja"]);
    expect(L.languageCodes.at(-1)).toBe("uk");
  });

  it.each([
    ["zh", "中文 (Mandarin)"],
    ["ja", "日本語"],
    ["nb", "Norsk bokmål"],
    ["xx", "xx"],
  ])("long name of %s is %s", (code, name) => {
    expect(L.longAutonym(code)).toBe(name);
  });
});

describe("search", () => {
  it.each<[string, string, boolean]>([
    ["accents ignored in the autonym", "francais", true],
    ["upper case and spaces around", "  FRANÇAIS ", true],
    ["the English name", "french", true],
    ["the localised name in German", "franzosisch", true],
    ["the code itself", "fr", true],
    ["a part of a name", "anç", true],
    ["an unrelated word", "deutsch", false],
    ["an empty query finds everything", "", true],
    ["white space only finds everything", "   ", true],
  ])("%s: %j", (_name, query, found) => {
    setLocale("de");
    expect(L.matchesLanguage("fr", query)).toBe(found);
  });

  it("a query lists the matches speech first, in sorted order within each group", () => {
    const [results, ...rest] = L.pickerSections("an");
    expect(rest).toEqual([]);
    expect(results?.title).toBeNull();
    const codes = results?.codes ?? [];
    const firstWithout = codes.findIndex((code) => !L.hasSpeech(code));
    expect(firstWithout).toBeGreaterThan(0);
    expect(codes.slice(firstWithout).every((code) => !L.hasSpeech(code))).toBe(true);
    expect(codes).toContain("fr");
    expect(codes).toContain("ast");
    const sorted = L.sortedLanguages();
    const withSpeech = codes.slice(0, firstWithout);
    expect(withSpeech).toEqual(sorted.filter((code) => withSpeech.includes(code)));
  });

  it("a query that matches nothing gives an empty list", () => {
    expect(L.pickerSections("qqqq")).toEqual([{ title: null, codes: [] }]);
  });
});

describe("ordering and glosses", () => {
  it("sorts by the localised name with the interface collation", () => {
    const sorted = L.sortedLanguages();
    expect(sorted).toHaveLength(60);
    const names = sorted.map((code) => L.localizedName(code) ?? L.autonym(code));
    expect(names).toEqual([...names].sort(new Intl.Collator("en").compare));
    // German after English in English, Deutsch before Englisch in German.
    expect(sorted.indexOf("de")).toBeGreaterThan(sorted.indexOf("en"));
    setLocale("de");
    const inGerman = L.sortedLanguages();
    expect(inGerman.indexOf("de")).toBeLessThan(inGerman.indexOf("en"));
  });

  it("without a query: the nine common languages, then all others", () => {
    const [common, all] = L.pickerSections("");
    expect(common).toEqual({ title: "languages.picker.common", codes: [...L.commonLanguages] });
    expect(all?.title).toBe("languages.picker.all");
    expect(all?.codes).toHaveLength(51);
    expect(all?.codes.some((code) => L.commonLanguages.includes(code))).toBe(false);
    const firstWithout = all?.codes.findIndex((code) => !L.hasSpeech(code)) ?? -1;
    expect(all?.codes.slice(0, firstWithout).every(L.hasSpeech)).toBe(true);
    expect(all?.codes.slice(firstWithout).some(L.hasSpeech)).toBe(false);
  });

  it.each<[string, string, string | null]>([
    ["en", "fr", "French"],
    ["en", "en", null],
    ["fr", "fr", null],
    ["fr", "de", "allemand"],
  ])("in %s the gloss of %s is %j", (locale, code, gloss) => {
    setLocale(locale as "en");
    expect(L.languageGloss(code)).toBe(gloss);
  });
});

describe("speech", () => {
  const channels = { subtitles: true, listen: true, speakMode: "continuous" as const, pushToTalkPressed: false, originalVolumePercent: 30, micMuted: false };

  it.each([
    ["both spoken", { mine: "en", theirs: "zh" }, true, true],
    ["mine without speech", { mine: "uk", theirs: "zh" }, false, true],
    ["theirs without speech", { mine: "en", theirs: "yue" }, true, false],
  ])("%s", (_name, pair, listen, speak) => {
    const availability = L.channelAvailability(pair);
    expect([availability.listen.available, availability.speak.available]).toEqual([listen, speak]);
    const adjusted = L.adjustChannelsToPair(channels, pair);
    expect(adjusted.listen).toBe(listen);
    expect(adjusted.speakMode).toBe(speak ? "continuous" : "off");
    expect(adjusted.subtitles).toBe(true);
  });

  it("names the language in the reason", () => {
    expect(L.channelAvailability({ mine: "en", theirs: "yue" }).speak.reason).toBe("粵語 gets subtitles only, no translated speech");
  });

  it("writes pairs and directions with autonyms", () => {
    expect(L.languagePairText({ mine: "en", theirs: "ja" })).toBe("English ⇄ 日本語");
    expect(L.languageDirectionText({ mine: "en", theirs: "ja" })).toBe("English → 日本語");
  });
});
