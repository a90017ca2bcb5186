// Consistency of the twelve string tables: same keys, same shapes and the
// same placeholders as the English reference table.
import { describe, expect, it } from "vitest";
import { loadLocale, stringTables, uiLocales, type StringTree, type UiLocale } from "./tables";

await Promise.all(uiLocales.map(loadLocale));
const tables = stringTables as Record<UiLocale, StringTree>;

type Leaf = string | readonly string[];

function flatten(tree: StringTree, prefix = "", out = new Map<string, Leaf>()): Map<string, Leaf> {
  for (const [segment, value] of Object.entries(tree)) {
    const key = prefix === "" ? segment : `${prefix}.${segment}`;
    if (typeof value === "string" || Array.isArray(value)) out.set(key, value as Leaf);
    else flatten(value as StringTree, key, out);
  }
  return out;
}

// Keys whose value is neither a text, a list of texts nor a group (a number, null, a nested list).
function malformed(tree: StringTree, prefix = ""): string[] {
  return Object.entries(tree).flatMap(([segment, value]: [string, unknown]) => {
    const key = prefix === "" ? segment : `${prefix}.${segment}`;
    if (typeof value === "string") return [];
    if (Array.isArray(value)) return value.every((line) => typeof line === "string") ? [] : [key];
    if (typeof value === "object" && value !== null) return malformed(value as StringTree, key);
    return [key];
  });
}

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1] ?? ""))].sort();
}

function texts(leaf: Leaf): readonly string[] {
  return typeof leaf === "string" ? [leaf] : leaf;
}

const reference = flatten(tables.en);
const flat = Object.fromEntries(uiLocales.map((locale) => [locale, flatten(tables[locale])])) as Record<
  UiLocale,
  Map<string, Leaf>
>;
const others = uiLocales.filter((locale) => locale !== "en");

const groups = [
  "common", "status", "session", "channels", "live", "overlay", "tray", "nav", "home", "devices",
  "meetingApps", "meetings", "transcript", "ended", "summary", "glossary", "settings", "onboarding",
  "alerts", "errors", "languages", "uiLanguages", "dev", "account", "update",
];

const listKeys = ["zoom", "tencent", "feishu", "lark", "teams", "dingtalk", "meet", "other"].map(
  (app) => `onboarding.steps.connect.instructions.${app}`,
);

// Names a text may use; {product} and {mic} are filled by the lookup, the rest by callers.
const knownPlaceholders = new Set(
  ("mic app name key n product version time device count provider minutes language duration languages date " +
    "term reason day from to mode percent elapsed monthName month mine theirs pair translated original due " +
    "speakers source target status field action total feed query terms privacy method installed bundled").split(" "),
);

// The month-and-day text names the month by number in the East Asian languages and by name elsewhere.
const monthByNumber: ReadonlySet<UiLocale> = new Set(["zh-CN", "zh-TW", "ja", "ko"]);

describe("string tables", () => {
  it("has one table per interface language with the 25 groups in order", () => {
    for (const locale of uiLocales) {
      expect(Object.keys(tables[locale]), locale).toEqual(groups);
    }
  });

  it("holds the 887 keys in English, eight of them lists of three texts", () => {
    expect(reference.size).toBe(887);
    const lists = [...reference].filter(([, value]) => Array.isArray(value));
    expect(lists.map(([key]) => key).sort()).toEqual([...listKeys].sort());
    for (const [, value] of lists) expect(value).toHaveLength(3);
  });

  it.each(others)("%s has exactly the English keys", (locale) => {
    const keys = flat[locale];
    expect([...reference.keys()].filter((key) => !keys.has(key)), "missing").toEqual([]);
    expect([...keys.keys()].filter((key) => !reference.has(key)), "not in English").toEqual([]);
  });

  it.each(uiLocales)("%s has only texts and lists of texts, lists where English has them", (locale) => {
    for (const [key, value] of flat[locale]) {
      const english = reference.get(key);
      if (english === undefined) continue;
      expect(Array.isArray(value), key).toBe(Array.isArray(english));
      if (Array.isArray(value)) {
        expect(value, key).toHaveLength(english.length);
        for (const line of value) expect(typeof line, key).toBe("string");
      }
    }
    expect(malformed(tables[locale])).toEqual([]);
  });

  it.each(others)("%s uses the placeholders of the English text of each key", (locale) => {
    const mismatches: string[] = [];
    for (const [key, value] of flat[locale]) {
      const english = reference.get(key);
      if (english === undefined || key === "common.monthDay") continue;
      const ours = texts(value);
      texts(english).forEach((line, index) => {
        const want = placeholders(line);
        const got = placeholders(ours[index] ?? "");
        if (want.join() !== got.join()) mismatches.push(`${key}[${index}]: {${got}} instead of {${want}}`);
      });
    }
    expect(mismatches).toEqual([]);
  });

  it.each(uiLocales)("%s writes the month and day with the placeholders of its language", (locale) => {
    const want = monthByNumber.has(locale) ? ["day", "month"] : ["day", "monthName"];
    expect(placeholders(flat[locale].get("common.monthDay") as string)).toEqual(want);
  });

  it.each(uiLocales)("%s uses only known placeholders and no stray braces", (locale) => {
    for (const [key, value] of flat[locale]) {
      for (const line of texts(value)) {
        for (const name of placeholders(line)) expect(knownPlaceholders.has(name), `${key}: {${name}}`).toBe(true);
        expect(line.replace(/\{\w+\}/g, ""), key).not.toMatch(/[{}]/);
      }
    }
  });

  it("names every interface language by its own name, identically in all tables", () => {
    const autonyms = {
      "zh-CN": "简体中文",
      "zh-TW": "繁體中文",
      en: "English",
      ja: "日本語",
      ko: "한국어",
      de: "Deutsch",
      fr: "Français",
      es: "Español",
      "pt-BR": "Português (Brasil)",
      it: "Italiano",
      id: "Bahasa Indonesia",
      vi: "Tiếng Việt",
    };
    expect(Object.keys(autonyms)).toEqual([...uiLocales]);
    for (const locale of uiLocales) expect(tables[locale].uiLanguages, locale).toEqual(autonyms);
  });

  it.each(uiLocales)("%s keeps the brand word of the speak toggle", (locale) => {
    for (const key of ["toggleOn", "toggleOff", "toggleHold", "modeMenu"]) {
      expect(flat[locale].get(`channels.speak.${key}`), key).toContain("Tavrin");
    }
  });

  it.each(uiLocales)("%s has a speaker unit only in Chinese", (locale) => {
    const unit = flat[locale].get("ended.unitSpeakers");
    if (locale === "zh-CN" || locale === "zh-TW") expect(unit).not.toBe("");
    else expect(unit).toBe("");
  });

  it.each(uiLocales)("%s has no other empty text", (locale) => {
    const empty = [...flat[locale]]
      .filter(([key, value]) => key !== "ended.unitSpeakers" && texts(value).some((line) => line.trim() === ""))
      .map(([key]) => key);
    expect(empty).toEqual([]);
  });

  it("has 21 Windows variants, each beside the text it replaces", () => {
    const variants = [...reference.keys()].filter((key) => key.endsWith("Windows"));
    expect(variants).toHaveLength(21);
    for (const key of variants) {
      const base = key.slice(0, -"Windows".length);
      expect(typeof reference.get(base), `${key} replaces ${base}`).toBe("string");
      expect(typeof reference.get(key), key).toBe("string");
    }
  });
});
