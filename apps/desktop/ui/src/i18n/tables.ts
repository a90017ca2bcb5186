// The twelve string tables of the interface, one JSON document per language.
// Every table holds the same dotted keys; the English table is the reference
// for the key set and the placeholders (the consistency tests enforce both),
// and the type of the string keys is taken from it.
//
// Simplified Chinese (the default language) and English (the end of every
// fallback chain) are compiled into the shared script, so a page always has text
// to show. Each of the other ten tables is its own chunk, fetched with a dynamic
// import when a page first needs it.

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

import en from "./locales/en.json";
import zhCN from "./locales/zh-CN.json";

type Reference = typeof en;

// The dotted keys of a table whose values are `Leaf`.
type KeysOf<T, Leaf, Prefix extends string = ""> = {
  [K in keyof T & string]: T[K] extends Leaf
    ? `${Prefix}${K}`
    : T[K] extends string | readonly unknown[]
      ? never
      : KeysOf<T[K], Leaf, `${Prefix}${K}.`>;
}[keyof T & string];

/** Every key whose value is a text. A key that is not in the tables fails the type check. */
export type StringKey = KeysOf<Reference, string>;

/** Every key whose value is a list of texts. */
export type ListKey = KeysOf<Reference, readonly string[]>;

/** The language a page shows when the table of the language it wants cannot be loaded. */
export const fallbackLocale: UiLocale = "en";

type BuiltInLocale = "zh-CN" | "en";

const loaders: Readonly<Record<Exclude<UiLocale, BuiltInLocale>, () => Promise<{ default: StringTree }>>> = {
  "zh-TW": () => import("./locales/zh-TW.json"),
  ja: () => import("./locales/ja.json"),
  ko: () => import("./locales/ko.json"),
  de: () => import("./locales/de.json"),
  fr: () => import("./locales/fr.json"),
  es: () => import("./locales/es.json"),
  "pt-BR": () => import("./locales/pt-BR.json"),
  it: () => import("./locales/it.json"),
  id: () => import("./locales/id.json"),
  vi: () => import("./locales/vi.json"),
};

/** The tables loaded so far (the two built-in ones from the start); a lookup reads only these. */
export const stringTables: Partial<Record<UiLocale, StringTree>> = { "zh-CN": zhCN, en };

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

/** A language followed by its fallbacks: every table a lookup in that language may read. */
export function localeChain(locale: UiLocale): readonly UiLocale[] {
  return [locale, ...localeFallbacks[locale]];
}

const loading = new Map<UiLocale, Promise<void>>();
const loadedListeners = new Set<() => void>();

function loadTable(locale: UiLocale): Promise<void> {
  if (locale === "zh-CN" || locale === "en") return Promise.resolve();
  let pending = loading.get(locale);
  if (pending === undefined) {
    pending = loaders[locale]().then(
      (module) => {
        stringTables[locale] = module.default;
        for (const listener of [...loadedListeners]) listener();
      },
      (failure: unknown) => {
        // A later attempt may succeed (a chunk that failed to arrive).
        loading.delete(locale);
        throw failure;
      },
    );
    loading.set(locale, pending);
  }
  return pending;
}

/** Loads the tables a language reads (its own and its fallbacks); tables already loaded are not fetched again. */
export async function loadLocale(locale: UiLocale): Promise<void> {
  await Promise.all(localeChain(locale).map(loadTable));
}

/** Whether every table of the language's chain is loaded. */
export function isLocaleLoaded(locale: UiLocale): boolean {
  return localeChain(locale).every((l) => stringTables[l] !== undefined);
}

/** Calls `listener` whenever another table has been loaded; returns the unsubscribe function. */
export function onTableLoaded(listener: () => void): () => void {
  loadedListeners.add(listener);
  return () => {
    loadedListeners.delete(listener);
  };
}
