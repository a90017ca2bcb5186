// Shortcut bindings as the application stores them ("Alt+Super+T"): the defaults and
// when two bindings name the same keys. The views and the browser preview both use these.
import type { Hotkeys } from "../runtime/records";

/** The binding each action has until the user changes it. */
export const defaultHotkeys: Readonly<Hotkeys> = {
  toggleSession: "Alt+Super+T",
  pushToTalk: "Alt+Space",
  toggleOverlay: "Alt+Super+S",
  pause: "Alt+Super+P",
  toggleMic: "Ctrl+Alt+M",
};

/** A modifier key, whatever a binding calls it. */
export type HotkeyModifier = "super" | "ctrl" | "alt" | "shift";

const modifierOf: Readonly<Record<string, HotkeyModifier>> = {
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

/** The modifier a part of a binding names (any case), or undefined for a key. */
export function hotkeyModifier(part: string): HotkeyModifier | undefined {
  return Object.hasOwn(modifierOf, part.toLowerCase()) ? modifierOf[part.toLowerCase()] : undefined;
}

// A binding reduced to what makes it the same keys: its last part and its set of modifiers.
function bindingShape(binding: string): { key: string; modifiers: string } | null {
  if (binding.trim() === "") return null;
  const parts = binding.split("+").map((part) => part.trim());
  const key = (parts[parts.length - 1] as string).toUpperCase();
  const modifiers = new Set(parts.slice(0, -1).map((part) => hotkeyModifier(part) ?? part.toUpperCase()));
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
