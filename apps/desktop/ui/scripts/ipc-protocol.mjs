// Turns the shared command list (apps/desktop/ipc/commands.json) into the UI's typed
// maps, src/runtime/names.ts. Run as a script (npm run gen:ipc) it rewrites that file;
// the unit tests call renderProtocol to check the committed file is current.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const commandListPath = resolve(here, "../../ipc/commands.json");
export const generatedPath = resolve(here, "../src/runtime/names.ts");

const primitives = { bool: "boolean", string: "string", u8: "number", u32: "number", null: "null" };

/** The TypeScript type of one type word of the list ("u8", "MeetingApp[]", "string?"). */
export function tsType(word) {
  if (typeof word !== "string" || word === "") throw new Error(`bad type ${JSON.stringify(word)}`);
  if (word.endsWith("?")) return `${tsType(word.slice(0, -1))} | null`;
  if (word.endsWith("[]")) {
    const inner = tsType(word.slice(0, -2));
    return inner.includes("|") ? `(${inner})[]` : `${inner}[]`;
  }
  if (Object.hasOwn(primitives, word)) return primitives[word];
  if (!/^[A-Z][A-Za-z0-9]*$/.test(word)) throw new Error(`bad type ${JSON.stringify(word)}`);
  return `R.${word}`;
}

function checkList(list, what) {
  const names = new Set();
  const keys = new Set();
  for (const entry of list) {
    if (names.has(entry.name)) throw new Error(`duplicate ${what} ${entry.name}`);
    if (keys.has(entry.key)) throw new Error(`duplicate ${what} key ${entry.key}`);
    names.add(entry.name);
    keys.add(entry.key);
  }
}

const q = (text) => JSON.stringify(text);

/** The text of src/runtime/names.ts for a parsed command list. */
export function renderProtocol(list) {
  checkList(list.commands, "command");
  checkList(list.events, "event");
  const out = [];
  out.push(
    "// Generated from apps/desktop/ipc/commands.json by `npm run gen:ipc`; do not edit.",
    "// The commands a page may send and the events it may receive, with their types.",
    'import type * as R from "./records";',
    "",
    "/** Every command a page may send, by camel-case key, in table order. */",
    "export const commandNames = {",
    ...list.commands.map((c) => `  ${c.key}: ${q(c.name)},`),
    "} as const;",
    "",
    "export type CommandKey = keyof typeof commandNames;",
    "export type CommandName = (typeof commandNames)[CommandKey];",
    "",
    "/** The same command names as a plain list, in table order: what the browser preview must answer. */",
    "export const allCommands: readonly CommandName[] = Object.values(commandNames);",
    "",
    "/** Each command's argument object and reply. */",
    "export interface CommandMap {",
  );
  for (const c of list.commands) {
    const args = Object.entries(c.args);
    const argType =
      args.length === 0 ? "Record<string, never>" : `{ ${args.map(([k, t]) => `${k}: ${tsType(t)}`).join("; ")} }`;
    out.push(`  ${c.name}: { args: ${argType}; reply: ${tsType(c.reply)} };`);
  }
  out.push(
    "}",
    "",
    "/** Every event the application sends to the pages, by key, in table order. */",
    "export const eventNames = {",
    ...list.events.map((e) => `  ${e.key}: ${q(e.name)},`),
    "} as const;",
    "",
    "export type EventKey = keyof typeof eventNames;",
    "export type EventName = (typeof eventNames)[EventKey];",
    "",
    "export const allEvents: readonly EventName[] = Object.values(eventNames);",
    "",
    "/** Each event's payload. */",
    "export interface EventMap {",
    ...list.events.map((e) => `  ${q(e.name)}: ${tsType(e.payload)};`),
    "}",
    "",
  );
  return out.join("\n");
}

export function readCommandList() {
  return JSON.parse(readFileSync(commandListPath, "utf8"));
}

if (process.argv[1] !== undefined && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  writeFileSync(generatedPath, renderProtocol(readCommandList()));
  console.log(`wrote ${generatedPath}`);
}
