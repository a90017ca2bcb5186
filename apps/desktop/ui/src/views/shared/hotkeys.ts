// How a shortcut binding such as "Alt+Super+T" is written for the user's keyboard.
import { hotkeyModifier as modifier, type HotkeyModifier as Modifier } from "../../model/hotkeys";
import { isLinuxKeyboard, platform } from "../../runtime";

/**
 * "mac": modifier symbols run together (⌥⌘T). "windows": named modifiers in a fixed
 * order joined by "+" (Win+Alt+T). "linux": as on Windows, with the key written "Super".
 */
export type HotkeyStyle = "mac" | "windows" | "linux";

const macSymbols: Readonly<Record<Modifier, string>> = { super: "⌘", ctrl: "⌃", alt: "⌥", shift: "⇧" };
const pcOrder: readonly Modifier[] = ["super", "ctrl", "alt", "shift"];
const pcNames: Readonly<Record<Modifier, string>> = { super: "Win", ctrl: "Ctrl", alt: "Alt", shift: "Shift" };

/** The style for this page: Linux keyboards as the application reports them, else the page's platform. */
export function hotkeyStyle(): HotkeyStyle {
  if (isLinuxKeyboard()) return "linux";
  return platform() === "windows" ? "windows" : "mac";
}

const keyText = (part: string) => (part.length === 1 ? part.toUpperCase() : part);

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
