// The settings view's rules that need no view: sections and their aliases, how the
// shortcut recorder reads a key press, and how stored values are shown.
import type { HotkeyAction, Hotkeys } from "../../runtime";
import { sameBinding } from "../../model/hotkeys";

export type SectionId = "account" | "general" | "listen" | "speak" | "subtitles" | "records" | "devices" | "ai" | "hotkeys" | "about";

/** A navigation entry: a section, or the glossary, which is its own page. */
export type NavItem = { kind: "section"; id: SectionId } | { kind: "glossary" };

/** The navigation groups in order; the provider section only in development builds. */
export function navGroups(withAi: boolean): { group: "account" | "translate" | "data" | "system"; items: NavItem[] }[] {
  const section = (id: SectionId): NavItem => ({ kind: "section", id });
  return [
    { group: "account", items: [section("account")] },
    { group: "translate", items: [section("general"), section("listen"), section("speak"), section("subtitles")] },
    { group: "data", items: [section("records"), { kind: "glossary" }] },
    { group: "system", items: [section("devices"), ...(withAi ? [section("ai")] : []), section("hotkeys"), section("about")] },
  ];
}

const sectionAliases: Readonly<Record<string, SectionId>> = {
  language: "general",
  channels: "listen",
  voice: "speak",
  overlay: "subtitles",
  privacy: "records",
  permissions: "devices",
  update: "about",
};

/** What a path segment after /settings opens: a section, or the glossary page. */
export function resolveSection(segment: string | undefined, withAi: boolean): { redirect: "/glossary" } | { section: SectionId } {
  if (segment === "glossary") return { redirect: "/glossary" };
  const listed = navGroups(withAi).flatMap((g) => g.items.flatMap((item) => (item.kind === "section" ? [item.id] : [])));
  if (segment !== undefined && (listed as string[]).includes(segment)) return { section: segment as SectionId };
  if (segment === "ai") return { section: "account" };
  if (segment !== undefined && Object.hasOwn(sectionAliases, segment)) return { section: sectionAliases[segment] as SectionId };
  return { section: "general" };
}

/** The shortcut rows in the order they are listed. */
export const hotkeyOrder: readonly HotkeyAction[] = ["toggleSession", "toggleMic", "pushToTalk", "toggleOverlay", "pause"];

const modifierCodes = new Set(["AltLeft", "AltRight", "MetaLeft", "MetaRight", "OSLeft", "OSRight", "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "CapsLock", "Fn", ""]);

const namedKeys: Readonly<Record<string, string>> = {
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Minus: "-",
  Equal: "=",
  Backquote: "`",
  Space: "Space",
  Enter: "Enter",
  Tab: "Tab",
  Backspace: "Backspace",
  Delete: "Delete",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

/** The key a physical key code stands for in a binding; "modifier" for a modifier or lock key; null for none. */
export function recorderKey(code: string): string | "modifier" | null {
  if (modifierCodes.has(code)) return "modifier";
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1] as string;
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1] as string;
  match = /^F([1-9]|1[0-9]|20)$/.exec(code);
  if (match) return code;
  return Object.hasOwn(namedKeys, code) ? (namedKeys[code] as string) : null;
}

export interface RecorderKeyEvent {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** What one key press means to a recording shortcut field. */
export type RecorderReading =
  | { kind: "cancel" }
  | { kind: "held"; text: string }
  | { kind: "invalid" }
  | { kind: "needsModifier" }
  | { kind: "shortcut"; shortcut: string };

function heldModifiers(event: RecorderKeyEvent): string[] {
  const held: string[] = [];
  if (event.ctrlKey) held.push("Ctrl");
  if (event.altKey) held.push("Alt");
  if (event.shiftKey) held.push("Shift");
  if (event.metaKey) held.push("Super");
  return held;
}

/** Reads a key press while recording: modifiers in the order Ctrl, Alt, Shift, Super, then the key. */
export function readRecorderKey(event: RecorderKeyEvent): RecorderReading {
  const held = heldModifiers(event);
  if (event.code === "Escape" && held.length === 0) return { kind: "cancel" };
  const key = recorderKey(event.code);
  if (key === "modifier") return { kind: "held", text: `${held.join("+")}…` };
  if (key === null) return { kind: "invalid" };
  if (!event.ctrlKey && !event.altKey && !event.metaKey) return { kind: "needsModifier" };
  return { kind: "shortcut", shortcut: [...held, key].join("+") };
}

/** The other action already bound to `shortcut`, if any. */
export function duplicateAction(hotkeys: Hotkeys, action: HotkeyAction, shortcut: string): HotkeyAction | null {
  return hotkeyOrder.find((other) => other !== action && sameBinding(hotkeys[other] ?? "", shortcut)) ?? null;
}

/** The auto-hide choice a stored value shows as: 0 (never) at or below 0, 5000 above 3500, else 2000. */
export function autoHideChoice(ms: number): 0 | 2000 | 5000 {
  if (ms <= 0) return 0;
  return ms > 3500 ? 5000 : 2000;
}

/** A font scale as the slider stores it: rounded to one decimal. */
export function roundedFontScale(value: number): number {
  return Math.round(value * 10) / 10;
}

/** How a sign-in method is named: e-mail (or none) by the table's word, others capitalised. */
export function signInMethodName(methods: readonly string[] | null | undefined, emailWord: string): string {
  const first = methods?.[0];
  if (first === undefined || first === "email") return emailWord;
  return first.charAt(0).toUpperCase() + first.slice(1);
}
