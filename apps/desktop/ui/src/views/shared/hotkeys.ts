// How a shortcut binding such as "Alt+Super+T" is written for the user's keyboard.
import { isLinuxKeyboard, platform, type Hotkeys } from "../../runtime";

/** The binding each action has until the user changes it. */
export const defaultHotkeys: Readonly<Hotkeys> = {
  toggleSession: "Alt+Super+T",
  pushToTalk: "Alt+Space",
  toggleOverlay: "Alt+Super+S",
  pause: "Alt+Super+P",
  toggleMic: "Ctrl+Alt+M",
};

/**
 * "mac": modifier symbols run together (⌥⌘T). "windows": named modifiers in a fixed
 * order joined by "+" (Win+Alt+T). "linux": as on Windows, with the key written "Super".
 */
export type HotkeyStyle = "mac" | "windows" | "linux";

type Modifier = "super" | "ctrl" | "alt" | "shift";

const modifierOf: Readonly<Record<string, Modifier>> = {
  super: "super",
  cmd: "super",
  command: "super",
  meta: "super",
  ctrl: "ctrl",
  control: "ctrl",
  alt: "alt",
  option: "alt",
  shift: "shift",
};

const macSymbols: Readonly<Record<Modifier, string>> = { super: "⌘", ctrl: "⌃", alt: "⌥", shift: "⇧" };
const pcOrder: readonly Modifier[] = ["super", "ctrl", "alt", "shift"];
const pcNames: Readonly<Record<Modifier, string>> = { super: "Win", ctrl: "Ctrl", alt: "Alt", shift: "Shift" };

/** The style for this page: Linux keyboards as the application reports them, else the page's platform. */
export function hotkeyStyle(): HotkeyStyle {
  if (isLinuxKeyboard()) return "linux";
  return platform() === "windows" ? "windows" : "mac";
}

const keyText = (part: string) => (part.length === 1 ? part.toUpperCase() : part);

function modifier(part: string): Modifier | undefined {
  return Object.hasOwn(modifierOf, part.toLowerCase()) ? modifierOf[part.toLowerCase()] : undefined;
}

/** The binding as the user reads it. */
export function formatHotkey(binding: string, style: HotkeyStyle = hotkeyStyle()): string {
  const parts = binding.split("+").map((part) => part.trim()).filter((part) => part !== "");
  if (style === "mac") {
    let text = "";
    for (const part of parts) {
      const mod = modifier(part);
      if (mod !== undefined) text += macSymbols[mod];
      else if (part.length === 1) text += part.toUpperCase();
      else text += text === "" ? part : ` ${part}`;
    }
    return text;
  }
  const present = new Set(parts.map(modifier));
  const names = { ...pcNames, super: style === "linux" ? "Super" : pcNames.super };
  const mods = pcOrder.filter((mod) => present.has(mod)).map((mod) => names[mod]);
  const keys = parts.filter((part) => modifier(part) === undefined).map(keyText);
  return [...mods, ...keys].join("+");
}

// A binding reduced to what makes it the same keys: its last part and its set of modifiers.
function bindingShape(binding: string): { key: string; modifiers: string } | null {
  if (binding.trim() === "") return null;
  const parts = binding.split("+").map((part) => part.trim());
  const key = (parts[parts.length - 1] as string).toUpperCase();
  const modifiers = new Set(parts.slice(0, -1).map((part) => modifier(part) ?? part.toUpperCase()));
  return { key, modifiers: [...modifiers].sort().join("+") };
}

/**
 * Whether two bindings name the same keys, whatever the case and order, reading Control
 * as Ctrl, Option as Alt and Cmd, Command and Meta as Super. An empty binding equals nothing.
 */
export function sameBinding(a: string, b: string): boolean {
  const x = bindingShape(a);
  const y = bindingShape(b);
  return x !== null && y !== null && x.key === y.key && x.modifiers === y.modifiers;
}
