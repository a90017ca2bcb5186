// Looking texts up by dotted key through the current language's fallback
// chain, with the Windows wording first on Windows, and filling placeholders.
import { isWindows } from "../runtime/platform";
import { productInfo } from "../runtime/product";
import { currentLocale } from "./locale";
import { localeChain, stringTables, type ListKey, type StringKey, type StringTree, type StringValue } from "./tables";

/** Values for placeholders; null and undefined count as not given. */
export type TextParams = Readonly<Record<string, string | number | null | undefined>>;

/** Suffix of the keys that hold the Windows wording of the key without it. */
export const windowsSuffix = "Windows";

const placeholderPattern = /\{(\w+)\}/g;

function isTree(value: StringValue): value is StringTree {
  return typeof value === "object" && !Array.isArray(value);
}

// Follows the key's segments through one table. Only the tables' own
// properties count, so a key such as "errors.constructor" finds nothing.
function walk(table: StringTree, key: string): StringValue | undefined {
  let node: StringValue = table;
  for (const segment of key.split(".")) {
    if (!isTree(node) || !Object.hasOwn(node, segment)) return undefined;
    node = node[segment] as StringValue;
  }
  return node;
}

// Tables that are not loaded yet are passed over.
function lookupInChain(key: string): StringValue | undefined {
  for (const locale of localeChain(currentLocale())) {
    const table = stringTables[locale];
    if (table === undefined) continue;
    const value = walk(table, key);
    if (value !== undefined) return value;
  }
  return undefined;
}

/**
 * The raw value of a key (text, list or group) from the first table of the
 * chain that defines it; on Windows the key's Windows variant wins when any
 * table of the chain has one. An empty text counts as defined.
 */
export function lookupText(key: string): StringValue | undefined {
  if (isWindows()) {
    const windowsValue = lookupInChain(key + windowsSuffix);
    if (windowsValue !== undefined) return windowsValue;
  }
  return lookupInChain(key);
}

function placeholderValue(name: string, params: TextParams | undefined): string | undefined {
  if (params !== undefined && Object.hasOwn(params, name)) {
    const value = params[name];
    if (value !== undefined && value !== null) return String(value);
  }
  if (name === "product") return productInfo.displayName;
  if (name === "mic") return productInfo.virtualMicName;
  return undefined;
}

/**
 * Replaces every {word} of a text: the caller's parameter of that name, else
 * the product's name for {product} and the virtual microphone's for {mic};
 * any other placeholder stays as it is, braces included. Values are inserted
 * as they are (numbers unformatted) and are not filled again.
 */
export function fillPlaceholders(template: string, params?: TextParams): string {
  return template.replace(placeholderPattern, (whole, name: string) => placeholderValue(name, params) ?? whole);
}

/**
 * Splits a text at its placeholders, putting an element in place of each
 * placeholder named in `elements` and filling the others as text. Adjacent
 * text is joined; pieces that are empty or only white space are dropped.
 */
export function fillWithElements<E>(
  template: string,
  elements: Readonly<Record<string, E>>,
  params?: TextParams,
): (string | E)[] {
  const parts: (string | E)[] = [];
  let text = "";
  const flushText = () => {
    if (text.trim() !== "") parts.push(text);
    text = "";
  };
  let last = 0;
  for (const match of template.matchAll(placeholderPattern)) {
    const [whole, name = ""] = match;
    const start = match.index;
    text += template.slice(last, start);
    last = start + whole.length;
    if (Object.hasOwn(elements, name)) {
      flushText();
      parts.push(elements[name] as E);
    } else {
      text += placeholderValue(name, params) ?? whole;
    }
  }
  text += template.slice(last);
  flushText();
  return parts;
}

function textOf(key: string): string | undefined {
  const value = lookupText(key);
  return typeof value === "string" ? value : undefined;
}

/**
 * The text of a key with its placeholders filled. A key without a text (missing,
 * a list or a group) shows itself, also with its placeholders filled.
 */
export function translate(key: StringKey, params?: TextParams): string {
  return fillPlaceholders(textOf(key) ?? key, params);
}

/**
 * The text of `key`, else of `fallbackKey`, else `key` itself; used for keys made at run
 * time from an error code or an action word, which is why `key` is any text.
 */
export function translateWithFallback(key: string, fallbackKey: StringKey, params?: TextParams): string {
  return fillPlaceholders(textOf(key) ?? textOf(fallbackKey) ?? key, params);
}

/** Whether the chain holds a text (not a list or a group) for the key. */
export function hasText(key: string): boolean {
  return textOf(key) !== undefined;
}

/** The texts of a list-valued key, each filled; an empty list when the value is not a list. */
export function textList(key: ListKey, params?: TextParams): string[] {
  const value = lookupText(key);
  if (!Array.isArray(value)) return [];
  return value.map((line: string) => fillPlaceholders(line, params));
}

/** A key's text split around elements (see `fillWithElements`); the key itself when it has no text. */
export function translateParts<E>(key: StringKey, elements: Readonly<Record<string, E>>, params?: TextParams): (string | E)[] {
  return fillWithElements(textOf(key) ?? key, elements, params);
}
