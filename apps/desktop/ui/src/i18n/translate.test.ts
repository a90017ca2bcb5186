// Lookup through the fallback chains, the Windows variants and placeholder filling.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "./locale";
import { loadLocale, stringTables, uiLocales, type ListKey, type StringKey, type StringValue, type UiLocale } from "./tables";
import {
  fillPlaceholders,
  fillWithElements,
  hasText,
  lookupText,
  textList,
  translate,
  translateParts,
  translateWithFallback,
} from "./translate";

const platformState = vi.hoisted(() => ({ windows: false }));
vi.mock("../runtime/platform", () => ({ isWindows: () => platformState.windows }));

type MutableTree = { [segment: string]: StringValue };
const restores: (() => void)[] = [];

// Sets (or with `undefined` removes) one key of a table for the current test.
function patch(locale: UiLocale, key: string, value: StringValue | undefined): void {
  const segments = key.split(".");
  const leaf = segments.pop() as string;
  let node = stringTables[locale] as MutableTree;
  for (const segment of segments) {
    if (!Object.hasOwn(node, segment)) node[segment] = {};
    node = node[segment] as MutableTree;
  }
  const had = Object.hasOwn(node, leaf);
  const before = node[leaf];
  if (value === undefined) delete node[leaf];
  else node[leaf] = value;
  restores.push(() => {
    if (had) node[leaf] = before as StringValue;
    else delete node[leaf];
  });
}

beforeAll(() => Promise.all(uiLocales.map(loadLocale)));

beforeEach(() => {
  platformState.windows = false;
  setLocale("en");
});

afterEach(() => {
  while (restores.length > 0) restores.pop()?.();
});

describe("fallback chains", () => {
  const key = "common.save";
  it.each<[string, UiLocale, UiLocale[], string]>([
    ["zh-TW reads zh-CN", "zh-TW", ["zh-TW"], "保存"],
    ["zh-TW reads English last", "zh-TW", ["zh-TW", "zh-CN"], "Save"],
    ["zh-CN reads English", "zh-CN", ["zh-CN"], "Save"],
    ["German reads English", "de", ["de"], "Save"],
    ["German reads Chinese after English", "de", ["de", "en"], "保存"],
    ["Vietnamese reads Chinese after English", "vi", ["vi", "en"], "保存"],
    ["English reads Chinese", "en", ["en"], "保存"],
    ["nothing anywhere shows the key", "zh-TW", ["zh-TW", "zh-CN", "en"], "common.save"],
  ])("%s", (_name, locale, removedFrom, want) => {
    for (const table of removedFrom) patch(table, key, undefined);
    setLocale(locale);
    expect(translate(key)).toBe(want);
  });

  it("stops at the first table that defines the key, even with an empty text", () => {
    setLocale("de");
    patch("de", "common.save", "");
    expect(translate("common.save")).toBe("");
    expect(translate("ended.unitSpeakers")).toBe("");
    expect(hasText("ended.unitSpeakers")).toBe(true);
  });

  it("reads the current language's own text first", () => {
    setLocale("zh-CN");
    expect(translate("status.live")).toBe("翻译中");
    setLocale("en");
    expect(translate("status.live")).toBe("Translating");
  });
});

describe("Windows variants", () => {
  it.each<[boolean, string]>([
    [false, "Microphone or System Audio permission is missing. Turn it on in System Settings."],
    [true, "Microphone access is off. In Windows Settings › Privacy & security › Microphone, turn on “Microphone access” and “Let desktop apps access your microphone” (Orvandelle is a desktop app, so it isn't in the app list)."],
  ])("windows=%s picks the matching wording of an error", (windows, want) => {
    platformState.windows = windows;
    expect(translate("errors.audio.permission_denied")).toBe(want);
  });

  it("takes the Windows variant from anywhere in the chain before the plain key", () => {
    platformState.windows = true;
    setLocale("de");
    patch("de", "settings.ai.savedFieldWindows", undefined);
    patch("de", "settings.ai.savedField", "Gespeichert");
    expect(translate("settings.ai.savedField")).toBe("Saved to the Credential Manager");
  });

  it("falls back to the plain key when no table has a Windows variant", () => {
    platformState.windows = true;
    expect(translate("settings.ai.configured")).toBe("Configured");
  });

  it("also applies to lists and to the fallback lookup", () => {
    platformState.windows = true;
    patch("en", "onboarding.steps.connect.instructions.zoomWindows", ["a", "b {mic}", "c"]);
    expect(textList("onboarding.steps.connect.instructions.zoom")).toEqual(["a", "b Orvandelle Mic", "c"]);
    expect(translateWithFallback("errors.nope", "errors.audio.system_audio_silent")).toBe(
      "No meeting audio. Check that the meeting app isn’t muted.",
    );
    expect(translate("alerts.actions.openSystemSettings")).toBe("Open Windows Settings");
  });
});

describe("translate", () => {
  it.each<[string, string, Record<string, string | number> | undefined, string]>([
    ["product filled from the identity", "tray.quit", undefined, "Quit Orvandelle"],
    ["caller's product wins", "tray.quit", { product: "Lumen" }, "Quit Lumen"],
    ["mic filled from the identity", "tray.virtualMicNotInstalled", undefined, "Orvandelle Mic is not installed"],
    ["missing parameter stays in braces", "overlay.speakHold", undefined, "Hold {key}"],
    ["parameter filled", "overlay.speakHold", { key: "⌥ Space" }, "Hold ⌥ Space"],
    ["every occurrence filled", "home.notice.meetingAudio.causeWindows", { app: "Zoom" }, "No audio from Zoom: check that Zoom isn’t muted."],
    ["numbers inserted unformatted", "common.showMore", { n: 12345.5 }, "Show 12345.5 more"],
    ["values are not filled again", "glossary.deleted", { term: "{mic}" }, "Deleted “{mic}”"],
    ["extra parameters ignored", "common.save", { n: 3 }, "Save"],
    ["group name shows itself", "overlay", undefined, "overlay"],
    ["list key shows itself", "onboarding.steps.connect.instructions.zoom", undefined, "onboarding.steps.connect.instructions.zoom"],
    ["missing key shows itself, filled", "no.such.{product}", undefined, "no.such.Orvandelle"],
    ["prototype names are not keys", "errors.constructor", undefined, "errors.constructor"],
    ["a segment past a text finds nothing", "common.save.more", undefined, "common.save.more"],
    ["empty text stays empty", "ended.unitSpeakers", undefined, ""],
  ])("%s", (_name, key, params, want) => {
    expect(translate(key as StringKey, params)).toBe(want);
  });

  it("treats null and undefined parameters as not given", () => {
    expect(fillPlaceholders("{product} {n} {m}", { product: null, n: undefined, m: 0 })).toBe("Orvandelle {n} 0");
  });

  it("fills a parameter named like an object property only when given", () => {
    expect(fillPlaceholders("{constructor} {toString}", { toString: "x" })).toBe("{constructor} x");
  });

  it("uses each language's own placeholders for the month and day", () => {
    const params = { month: 3, day: 9, monthName: "Mar" };
    expect(translate("common.monthDay", params)).toBe("Mar 9");
    setLocale("zh-CN");
    expect(translate("common.monthDay", params)).toBe("3月9日");
  });
});

describe("translateWithFallback", () => {
  it.each<[string, string, string, string]>([
    ["known error code", "errors.session.no_meeting", "errors.internal", "No meeting detected. Join a meeting, then start translating."],
    ["unknown code uses the fallback", "errors.provider.exploded", "errors.internal", "Something went wrong. Please try again."],
    ["neither shows the key", "alerts.x.y", "alerts.actions.nothing", "alerts.x.y"],
    ["a group is not a text", "errors.session", "errors.internal", "Something went wrong. Please try again."],
  ])("%s", (_name, key, fallback, want) => {
    expect(translateWithFallback(key, fallback as StringKey)).toBe(want);
  });

  it("fills the chosen text", () => {
    expect(translateWithFallback("alerts.actions.useRealMicrophoneNamed", "alerts.actions.dismiss", { device: "AirPods" })).toBe(
      "Use AirPods",
    );
  });
});

describe("raw values", () => {
  it("hasText is true only for texts", () => {
    expect(hasText("common.save")).toBe(true);
    expect(hasText("common")).toBe(false);
    expect(hasText("onboarding.steps.connect.instructions.zoom")).toBe(false);
    expect(hasText("common.nothing")).toBe(false);
    expect(hasText("alerts.echoDetected.dismiss")).toBe(true);
    expect(hasText("alerts.screenShareStarted.dismiss")).toBe(false);
  });

  it("lookupText returns texts, lists and groups, or nothing", () => {
    expect(lookupText("status.idle")).toBe("Not translating");
    expect(lookupText("overlay.fontSizes")).toEqual({ small: "S", medium: "M", large: "L" });
    expect(lookupText("onboarding.steps.connect.instructions.other")).toHaveLength(3);
    expect(lookupText("status.nothing")).toBeUndefined();
    expect(lookupText("")).toBeUndefined();
  });

  it("textList fills each line and is empty for anything but a list", () => {
    setLocale("zh-CN");
    expect(textList("onboarding.steps.connect.instructions.zoom")).toEqual([
      "打开 Zoom，进入「设置 → 音频」",
      "在「麦克风」菜单里选择 Orvandelle Mic",
      "关闭「自动调节麦克风音量」，让译音保持平稳",
    ]);
    expect(textList("onboarding.steps.connect.instructions.meet", { mic: "X" })[1]).toBe(
      "麦克风选择 X；如果浏览器请求麦克风权限，请允许",
    );
    expect(textList("common.save" as ListKey)).toEqual([]);
    expect(textList("common" as ListKey)).toEqual([]);
    expect(textList("common.nothing" as ListKey)).toEqual([]);
  });
});

describe("texts with elements", () => {
  const cap = { element: "keycap" } as const;
  it.each<[string, string, Record<string, unknown>, Record<string, string> | undefined, unknown[]]>([
    ["element between words", "Hold{key}to talk", { key: cap }, undefined, ["Hold", cap, "to talk"]],
    ["white space kept inside text pieces", "Hold {key} now", { key: cap }, undefined, ["Hold ", cap, " now"]],
    ["white-space pieces dropped", " {a} {b} ", { a: 1, b: 2 }, undefined, [1, 2]],
    ["other placeholders filled as text", "{n} × {key} in {product}", { key: cap }, { n: "3" }, ["3 × ", cap, " in Orvandelle"]],
    ["unknown placeholders stay", "{key}{what}", { key: cap }, undefined, [cap, "{what}"]],
    ["same element twice", "{key}/{key}", { key: cap }, undefined, [cap, "/", cap]],
    ["no placeholders", "plain", { key: cap }, undefined, ["plain"]],
    ["empty text", "", { key: cap }, undefined, []],
  ])("%s", (_name, template, elements, params, want) => {
    expect(fillWithElements(template, elements, params)).toEqual(want);
  });

  it("splits a key's text, or the key itself when it has none", () => {
    expect(translateParts("account.signIn.legal", { terms: "T", privacy: "P" })).toEqual([
      "By continuing you agree to the ",
      "T",
      " and ",
      "P",
    ]);
    setLocale("zh-CN");
    expect(translateParts("channels.speak.holdToSpeak", { key: cap })).toEqual(["按住", cap, "说话"]);
    expect(translateParts("missing.{key}" as StringKey, { key: cap })).toEqual(["missing.", cap]);
  });
});
