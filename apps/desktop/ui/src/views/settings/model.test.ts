// Section resolution, the shortcut recorder's reading of key presses, and stored values as shown.
import { describe, expect, it } from "vitest";
import { autoHideChoice, duplicateAction, navGroups, readRecorderKey, recorderKey, resolveSection, roundedFontScale, signInMethodName, type RecorderKeyEvent } from "./model";
import { defaultHotkeys } from "../../model/hotkeys";

describe("resolveSection", () => {
  it.each<[string | undefined, boolean, ReturnType<typeof resolveSection>]>([
    [undefined, false, { section: "general" }],
    ["speak", false, { section: "speak" }],
    ["account", false, { section: "account" }],
    ["language", false, { section: "general" }],
    ["channels", false, { section: "listen" }],
    ["voice", false, { section: "speak" }],
    ["overlay", false, { section: "subtitles" }],
    ["privacy", false, { section: "records" }],
    ["permissions", false, { section: "devices" }],
    ["update", false, { section: "about" }],
    ["ai", false, { section: "account" }],
    ["ai", true, { section: "ai" }],
    ["glossary", false, { redirect: "/glossary" }],
    ["xyz", false, { section: "general" }],
    ["toString", false, { section: "general" }],
    ["", false, { section: "general" }],
  ])("%j (provider section %s) → %j", (segment, withAi, expected) => {
    expect(resolveSection(segment, withAi)).toEqual(expected);
  });

  it("lists the groups in order, the provider section only when built", () => {
    const ids = (withAi: boolean) => navGroups(withAi).map((g) => [g.group, g.items.map((i) => (i.kind === "section" ? i.id : "glossary→"))]);
    expect(ids(false)).toEqual([
      ["account", ["account"]],
      ["translate", ["general", "listen", "speak", "subtitles"]],
      ["data", ["records", "glossary→"]],
      ["system", ["devices", "hotkeys", "about"]],
    ]);
    expect(ids(true)[3]).toEqual(["system", ["devices", "ai", "hotkeys", "about"]]);
  });
});

describe("recorderKey", () => {
  it.each<[string, string | null]>([
    ["KeyA", "A"],
    ["KeyZ", "Z"],
    ["Digit0", "0"],
    ["Digit9", "9"],
    ["F1", "F1"],
    ["F12", "F12"],
    ["F20", "F20"],
    ["F21", null],
    ["Comma", ","],
    ["Period", "."],
    ["Slash", "/"],
    ["Semicolon", ";"],
    ["Quote", "'"],
    ["BracketLeft", "["],
    ["BracketRight", "]"],
    ["Backslash", "\\"],
    ["Minus", "-"],
    ["Equal", "="],
    ["Backquote", "`"],
    ["Space", "Space"],
    ["Enter", "Enter"],
    ["Tab", "Tab"],
    ["Backspace", "Backspace"],
    ["Delete", "Delete"],
    ["Home", "Home"],
    ["End", "End"],
    ["PageUp", "PageUp"],
    ["PageDown", "PageDown"],
    ["ArrowUp", "Up"],
    ["ArrowDown", "Down"],
    ["ArrowLeft", "Left"],
    ["ArrowRight", "Right"],
    ["AltLeft", "modifier"],
    ["MetaRight", "modifier"],
    ["OSLeft", "modifier"],
    ["ControlRight", "modifier"],
    ["ShiftLeft", "modifier"],
    ["CapsLock", "modifier"],
    ["Fn", "modifier"],
    ["", "modifier"],
    ["Numpad1", null],
    ["IntlBackslash", null],
    ["constructor", null],
  ])("%j → %j", (code, key) => {
    expect(recorderKey(code)).toBe(key);
  });
});

describe("readRecorderKey", () => {
  const press = (code: string, mods: Partial<RecorderKeyEvent> = {}): RecorderKeyEvent => ({
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  it.each<[RecorderKeyEvent, ReturnType<typeof readRecorderKey>]>([
    [press("Escape"), { kind: "cancel" }],
    [press("Escape", { ctrlKey: true }), { kind: "invalid" }],
    [press("ShiftLeft", { shiftKey: true }), { kind: "held", text: "Shift…" }],
    [press("AltLeft", { ctrlKey: true, altKey: true }), { kind: "held", text: "Ctrl+Alt…" }],
    [press("KeyA", { shiftKey: true }), { kind: "needsModifier" }],
    [press("KeyA"), { kind: "needsModifier" }],
    [press("KeyA", { ctrlKey: true, shiftKey: true }), { kind: "shortcut", shortcut: "Ctrl+Shift+A" }],
    [press("KeyT", { metaKey: true, altKey: true }), { kind: "shortcut", shortcut: "Alt+Super+T" }],
    [press("Space", { altKey: true }), { kind: "shortcut", shortcut: "Alt+Space" }],
    [press("ArrowUp", { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), { kind: "shortcut", shortcut: "Ctrl+Alt+Shift+Super+Up" }],
    [press("Numpad5", { ctrlKey: true }), { kind: "invalid" }],
  ])("%j → %j", (event, reading) => {
    expect(readRecorderKey(event)).toEqual(reading);
  });
});

describe("duplicateAction", () => {
  it("names the other action holding the same keys, whatever their spelling", () => {
    expect(duplicateAction(defaultHotkeys, "pause", "alt+ctrl+m")).toBe("toggleMic");
    expect(duplicateAction(defaultHotkeys, "toggleMic", "Ctrl+Alt+M")).toBeNull();
    expect(duplicateAction(defaultHotkeys, "pause", "Ctrl+Alt+Q")).toBeNull();
  });
});

describe("stored values as shown", () => {
  it.each<[number, number]>([
    [3000, 2000],
    [4000, 5000],
    [3500, 2000],
    [2000, 2000],
    [5000, 5000],
    [0, 0],
    [-1, 0],
    [1, 2000],
  ])("auto-hide %d shows as %d", (stored, shown) => {
    expect(autoHideChoice(stored)).toBe(shown);
  });

  it.each<[number, number]>([
    [1.25, 1.3],
    [0.8000001, 0.8],
    [1.6, 1.6],
  ])("font scale %d is stored as %d", (value, stored) => {
    expect(roundedFontScale(value)).toBe(stored);
  });

  it.each<[string[] | null, string]>([
    [["email"], "email"],
    [[], "email"],
    [null, "email"],
    [["google", "email"], "Google"],
    [["apple"], "Apple"],
  ])("sign-in methods %j read %j", (methods, name) => {
    expect(signInMethodName(methods, "email")).toBe(name);
  });
});
