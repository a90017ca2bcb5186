// String tables, lookup and locale resolution shared by all pages.
export {
  uiLocales,
  defaultLocale,
  fallbackLocale,
  stringTables,
  localeFallbacks,
  isUiLocale,
  localeChain,
  loadLocale,
  isLocaleLoaded,
  onTableLoaded,
  type UiLocale,
  type StringKey,
  type ListKey,
  type StringValue,
  type StringTree,
} from "./tables";
export { resolveLocale, currentLocale, setLocale, formatLocale, formatNumber } from "./locale";
export {
  translate,
  translateWithFallback,
  hasText,
  textList,
  lookupText,
  fillPlaceholders,
  fillWithElements,
  translateParts,
  windowsSuffix,
  type TextParams,
} from "./translate";
export { textWithElements, translateElements } from "./elements";
