// The session language catalogue: names, speech support, ordering and search.
import { currentLocale, formatLocale, translate, type UiLocale } from "../../i18n";
import type { ChannelState, Language, LanguagePair } from "../../runtime";

/** Every session language with its autonym, in catalogue order. */
export const sessionLanguages: readonly (readonly [Language, string])[] = [
  ["zh", "中文"],
  ["en", "English"],
  ["ja", "日本語"],
  ["ko", "한국어"],
  ["es", "Español"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["pt", "Português"],
  ["ru", "Русский"],
  ["yue", "粵語"],
  ["vi", "Tiếng Việt"],
  ["th", "ไทย"],
  ["id", "Bahasa Indonesia"],
  ["ar", "العربية"],
  ["it", "Italiano"],
  ["tr", "Türkçe"],
  ["hi", "हिन्दी"],
  ["ms", "Bahasa Melayu"],
  ["nl", "Nederlands"],
  ["ur", "اردو"],
  ["nb", "Norsk bokmål"],
  ["sv", "Svenska"],
  ["da", "Dansk"],
  ["he", "עברית"],
  ["fi", "Suomi"],
  ["pl", "Polski"],
  ["is", "Íslenska"],
  ["cs", "Čeština"],
  ["fil", "Filipino"],
  ["fa", "فارسی"],
  ["el", "Ελληνικά"],
  ["af", "Afrikaans"],
  ["ast", "Asturianu"],
  ["be", "Беларуская"],
  ["bg", "Български"],
  ["bn", "বাংলা"],
  ["bs", "Bosanski"],
  ["ca", "Català"],
  ["ceb", "Cebuano"],
  ["et", "Eesti"],
  ["gl", "Galego"],
  ["gu", "ગુજરાતી"],
  ["hr", "Hrvatski"],
  ["hu", "Magyar"],
  ["jv", "Basa Jawa"],
  ["kk", "Қазақ тілі"],
  ["kn", "ಕನ್ನಡ"],
  ["ky", "Кыргызча"],
  ["lv", "Latviešu"],
  ["mk", "Македонски"],
  ["ml", "മലയാളം"],
  ["mr", "मराठी"],
  ["pa", "ਪੰਜਾਬੀ"],
  ["ro", "Română"],
  ["sk", "Slovenčina"],
  ["sl", "Slovenščina"],
  ["sw", "Kiswahili"],
  ["tg", "Тоҷикӣ"],
  ["az", "Azərbaycan dili"],
  ["uk", "Українська"],
];

const autonyms: ReadonlyMap<Language, string> = new Map(sessionLanguages);

/** The session language codes in catalogue order. */
export const languageCodes: readonly Language[] = sessionLanguages.map(([code]) => code);

/** Languages whose translation can also be spoken; the others get subtitles only. */
export const speechLanguages: ReadonlySet<Language> = new Set([
  "zh", "en", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja", "tr",
  "hi", "ms", "nl", "ur", "nb", "sv", "da", "he", "fi", "pl", "is", "cs", "fil", "fa",
]);

/** The picker's first section, in this order. */
export const commonLanguages: readonly Language[] = ["zh", "en", "ja", "ko", "es", "fr", "de", "pt", "ru"];

/** The language's own name for itself; an unknown code shows as it is. */
export function autonym(code: Language): string {
  return autonyms.get(code) ?? code;
}

/** The name shown in pickers and fields: a longer form where the autonym alone is ambiguous. */
export function longAutonym(code: Language): string {
  return code === "zh" ? translate("languages.long.zh") : autonym(code);
}

export function hasSpeech(code: Language): boolean {
  return speechLanguages.has(code);
}

// One name service per locale; null where the platform offers none for that locale.
const nameServices = new Map<string, Intl.DisplayNames | null>();

function nameService(tag: string): Intl.DisplayNames | null {
  if (!nameServices.has(tag)) {
    let service: Intl.DisplayNames | null = null;
    try {
      service = new Intl.DisplayNames([tag], { type: "language", fallback: "none" });
    } catch (failure) {
      console.warn(`[ui] language names unavailable for ${tag}`, failure);
    }
    nameServices.set(tag, service);
  }
  return nameServices.get(tag) ?? null;
}

function displayName(code: Language, tag: string): string | null {
  try {
    return nameService(tag)?.of(code) ?? null;
  } catch {
    return null;
  }
}

/** The language's name in the interface locale, or null when the platform cannot give one. */
export function localizedName(code: Language, locale: UiLocale = currentLocale()): string | null {
  return displayName(code, formatLocale(locale));
}

/** Text compared in searches: decomposed, combining marks removed, lower case, trimmed. */
export function normalizeName(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase().trim();
}

/** The localised name when it says more than the autonym, else null. */
export function languageGloss(code: Language): string | null {
  const name = localizedName(code);
  if (name === null || normalizeName(name) === normalizeName(autonym(code))) return null;
  return name;
}

export function languagePairText(pair: LanguagePair): string {
  return translate("session.languagePair", { from: autonym(pair.mine), to: autonym(pair.theirs) });
}

export function languageDirectionText(pair: LanguagePair): string {
  return translate("session.languageDirection", { from: autonym(pair.mine), to: autonym(pair.theirs) });
}

export interface ChannelAvailability {
  available: boolean;
  /** Why the channel cannot be used, or null when it can. */
  reason: string | null;
}

function speechAvailability(code: Language): ChannelAvailability {
  return hasSpeech(code)
    ? { available: true, reason: null }
    : { available: false, reason: translate("home.chips.noSpeech", { language: autonym(code) }) };
}

/** Listen speaks the user's language; Speak speaks the meeting's. */
export function channelAvailability(pair: LanguagePair): { listen: ChannelAvailability; speak: ChannelAvailability } {
  return { listen: speechAvailability(pair.mine), speak: speechAvailability(pair.theirs) };
}

/** Channels with the spoken ones turned off where the pair's language has no speech. */
export function adjustChannelsToPair(channels: ChannelState, pair: LanguagePair): ChannelState {
  return {
    ...channels,
    listen: channels.listen && hasSpeech(pair.mine),
    speakMode: hasSpeech(pair.theirs) ? channels.speakMode : "off",
  };
}

/** Languages with speech first, each group keeping its order. */
export function speechFirst(codes: readonly Language[]): Language[] {
  return [...codes.filter(hasSpeech), ...codes.filter((code) => !hasSpeech(code))];
}

/** All session languages ordered by their localised names with the interface locale's collation. */
export function sortedLanguages(): Language[] {
  const collator = new Intl.Collator(formatLocale());
  const keyed = languageCodes.map((code) => [code, localizedName(code) ?? autonym(code)] as const);
  keyed.sort((a, b) => collator.compare(a[1], b[1]));
  return keyed.map(([code]) => code);
}

/** Whether a search text finds the language; an empty search finds every language. */
export function matchesLanguage(code: Language, query: string): boolean {
  const wanted = normalizeName(query);
  if (wanted === "") return true;
  const names = [autonym(code), localizedName(code), displayName(code, "en"), code];
  return names.some((name) => name !== null && normalizeName(name).includes(wanted));
}

export interface LanguageSection {
  /** The section's heading key, or null for a list of search results. */
  title: "languages.picker.common" | "languages.picker.all" | null;
  codes: Language[];
}

/** What the picker lists: common and all languages, or the search results. */
export function pickerSections(query: string): LanguageSection[] {
  const sorted = sortedLanguages();
  if (normalizeName(query) !== "") {
    return [{ title: null, codes: speechFirst(sorted.filter((code) => matchesLanguage(code, query))) }];
  }
  const common = new Set(commonLanguages);
  return [
    { title: "languages.picker.common", codes: speechFirst(commonLanguages) },
    { title: "languages.picker.all", codes: speechFirst(sorted.filter((code) => !common.has(code))) },
  ];
}
