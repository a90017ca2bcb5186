// The twelve string tables of the interface, one JSON document per language.
// Every table holds the same dotted keys; the English table is the reference
// for the key set and the placeholders (the consistency tests enforce both).
import de from "./locales/de.json";
import en from "./locales/en.json";
import es from "./locales/es.json";
import fr from "./locales/fr.json";
import id from "./locales/id.json";
import it from "./locales/it.json";
import ja from "./locales/ja.json";
import ko from "./locales/ko.json";
import ptBR from "./locales/pt-BR.json";
import vi from "./locales/vi.json";
import zhCN from "./locales/zh-CN.json";
import zhTW from "./locales/zh-TW.json";

/** The interface languages, in the order the language picker lists them. */
export const uiLocales = ["zh-CN", "zh-TW", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "it", "id", "vi"] as const;

export type UiLocale = (typeof uiLocales)[number];

/** The language a page starts in, and the one an empty or missing setting resolves to. */
export const defaultLocale: UiLocale = "zh-CN";

/** A value in a table: a text, a list of texts, or a group of further values. */
export type StringValue = string | readonly string[] | StringTree;

export interface StringTree {
  readonly [segment: string]: StringValue;
}

export const stringTables: Readonly<Record<UiLocale, StringTree>> = {
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  en,
  ja,
  ko,
  de,
  fr,
  es,
  "pt-BR": ptBR,
  it,
  id,
  vi,
};

/**
 * Where a lookup goes when a language has no value for a key, in order.
 * Chinese falls back to English; Traditional Chinese reads Simplified Chinese
 * before English; every other language reads English, then Simplified Chinese.
 */
export const localeFallbacks: Readonly<Record<UiLocale, readonly UiLocale[]>> = {
  "zh-CN": ["en"],
  "zh-TW": ["zh-CN", "en"],
  en: ["zh-CN"],
  ja: ["en", "zh-CN"],
  ko: ["en", "zh-CN"],
  de: ["en", "zh-CN"],
  fr: ["en", "zh-CN"],
  es: ["en", "zh-CN"],
  "pt-BR": ["en", "zh-CN"],
  it: ["en", "zh-CN"],
  id: ["en", "zh-CN"],
  vi: ["en", "zh-CN"],
};

export function isUiLocale(value: unknown): value is UiLocale {
  return typeof value === "string" && (uiLocales as readonly string[]).includes(value);
}
