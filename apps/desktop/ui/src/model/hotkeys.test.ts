// When two shortcut bindings name the same keys.
import { describe, expect, it } from "vitest";
import { sameBinding } from "./hotkeys";

describe("sameBinding", () => {
  it.each<[string, string, boolean]>([
    ["Ctrl+Alt+M", "ctrl+alt+m", true],
    ["Alt+Ctrl+M", "Ctrl+Alt+M", true],
    ["Control+Option+M", "Ctrl+Alt+M", true],
    ["Cmd+Shift+K", "Shift+Super+K", true],
    ["Meta+K", "Command+K", true],
    ["Ctrl+Alt+M", "Ctrl+Alt+N", false],
    ["Ctrl+M", "Ctrl+Alt+M", false],
    ["Alt+M", "M+Alt", false],
    ["", "", false],
    ["", "Ctrl+A", false],
  ])("%j and %j → %s", (a, b, same) => {
    expect(sameBinding(a, b)).toBe(same);
    expect(sameBinding(b, a)).toBe(same);
  });
});
