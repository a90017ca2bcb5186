// The interface language of the page and the locale used for formatting.
import { defaultLocale, isUiLocale, type UiLocale } from "./tables";

let current: UiLocale = defaultLocale;

const numberFormats = new Map<string, Intl.NumberFormat>();

// Languages that are picked by their primary subtag alone.
const plainLanguages: ReadonlySet<string> = new Set(["en", "ja", "ko", "de", "fr", "es", "it", "id", "vi"]);

/**
 * Maps any language tag (a setting, a system locale) to one of the interface
 * languages: Traditional Chinese for Taiwan, Hong Kong, Macao and Hant scripts,
 * Simplified Chinese for every other Chinese and for an empty tag, Brazilian
 * Portuguese for any Portuguese, the primary language when it is offered, else English.
 */
export function resolveLocale(tag?: string | null): UiLocale {
  const normalized = (tag ?? "").toLowerCase().replace("_", "-");
  if (normalized === "") return "zh-CN";
  if (normalized === "zh-tw" || normalized === "zh-hk" || normalized === "zh-mo" || normalized.startsWith("zh-hant")) {
    return "zh-TW";
  }
  if (normalized.startsWith("zh")) return "zh-CN";
  if (normalized.startsWith("pt")) return "pt-BR";
  const primary = normalized.split("-", 1)[0] ?? "";
  return plainLanguages.has(primary) ? (primary as UiLocale) : "en";
}

/** The page's current interface language ("zh-CN" until `setLocale` is called). */
export function currentLocale(): UiLocale {
  return current;
}

/**
 * Makes a language current and marks the document with it; the shared
 * stylesheet picks its font stacks from the root element's `lang`.
 * Anything that is not an interface language is resolved first.
 */
export function setLocale(locale: UiLocale): void {
  current = isUiLocale(locale) ? locale : resolveLocale(locale);
  if (typeof document !== "undefined") document.documentElement.lang = current;
}

/** The locale for numbers, dates and collation: the interface language, with Spanish as Latin-American Spanish. */
export function formatLocale(locale: UiLocale = current): string {
  return locale === "es" ? "es-419" : locale;
}

/** A number with the digit grouping of the current formatting locale. */
export function formatNumber(value: number): string {
  const tag = formatLocale();
  let format = numberFormats.get(tag);
  if (format === undefined) {
    format = new Intl.NumberFormat(tag);
    numberFormats.set(tag, format);
  }
  return format.format(value);
}
