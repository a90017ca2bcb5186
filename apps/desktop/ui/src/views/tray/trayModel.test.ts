// The tray menu model: which entries it has, in which state, with which actions.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { alert, meetingApp, sessionState, settings } from "../../../tests/fixtures";
import { sampleAccount, sampleDeviceStatus, sampleProviders } from "../../preview/samples";
import type { DeviceEntry, TrayMenuItem } from "../../runtime";
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { buildTrayMenu, mostSevereAlert } = await import("./trayModel");

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const now = 1_700_000_000_000;
const zoom = { bundleId: "us.zoom.xos", name: "Zoom", pid: 1, inCall: true, callStartedAtUnixMs: now - 90_000, isBrowser: false, producingAudio: true };
const live = sessionState({ status: "live", meeting: zoom, startedAtUnixMs: now - 65_000, overlayVisible: true });

type Context = Parameters<typeof buildTrayMenu>[0];

function context(change: Partial<Context> = {}): Context {
  const s = settings();
  return {
    session: sessionState(),
    lagMs: null,
    settings: s,
    account: sampleAccount("signedIn", now),
    alerts: [],
    clock: null,
    now,
    deviceStatus: sampleDeviceStatus(s),
    providers: [...sampleProviders],
    meetingApps: [],
    startError: null,
    platform: "macos",
    hotkeyStyle: "mac",
    ...change,
  };
}

/** The entry with that id, at the top level of `items`. */
const find = (items: readonly TrayMenuItem[], id: string) => items.find((i) => i.kind !== "separator" && i.id === id);
const ids = (items: readonly TrayMenuItem[]) => items.map((i) => (i.kind === "separator" ? "-" : i.id));

describe("volume entries", () => {
  it.each([
    [25, [0, 10, 20, 25, 30, 50, 100]],
    [30, [0, 10, 20, 30, 50, 100]],
    [100, [0, 10, 20, 30, 50, 100]],
    [5, [0, 5, 10, 20, 30, 50, 100]],
  ])("current %i gives %j with the current one checked", (percent, expected) => {
    const session = { ...live, channels: { ...live.channels, originalVolumePercent: percent } };
    const model = buildTrayMenu(context({ session }));
    const volume = find(model.menu.items, "tray.volume");
    expect(volume).toMatchObject({ kind: "submenu", text: `Original ${percent}%`, enabled: true });
    const items = (volume as Extract<TrayMenuItem, { kind: "submenu" }>).items;
    expect(ids(items)).toEqual(expected.map((p) => `tray.volume.${p}`));
    expect(items.filter((i) => i.kind === "item" && i.checked === true).map((i) => (i as { id: string }).id)).toEqual([`tray.volume.${percent}`]);
    expect(model.actions.get("tray.volume.50")).toEqual({ kind: "originalVolume", percent: 50 });
  });
});

describe("accelerators", () => {
  it.each([
    ["macos", "mac", "Super+,", "Super+Q"],
    ["windows", "windows", null, null],
  ] as const)("on %s settings and quit carry %s / %s", (platform, hotkeyStyle, settingsKey, quitKey) => {
    const idle = buildTrayMenu(context({ platform, hotkeyStyle }));
    expect(find(idle.menu.items, "tray.settings")).toMatchObject({ accelerator: settingsKey });
    expect(find(idle.menu.items, "tray.quit")).toMatchObject({ accelerator: quitKey, text: "Quit Orvandelle" });
    // The session entries carry the user's own shortcuts in the settings' notation.
    expect(find(idle.menu.items, "tray.start")).toMatchObject({ accelerator: "Alt+Super+T", enabled: true });
    const active = buildTrayMenu(context({ platform, hotkeyStyle, session: live }));
    expect(find(active.menu.items, "tray.pause")).toMatchObject({ accelerator: "Alt+Super+P" });
    expect(find(active.menu.items, "tray.stop")).toMatchObject({ accelerator: "Alt+Super+T" });
    expect(find(active.menu.items, "tray.mic")).toMatchObject({ accelerator: "Ctrl+Alt+M" });
    expect(find(active.menu.items, "tray.overlay")).toMatchObject({ accelerator: "Alt+Super+S" });
  });
});

describe("language entries", () => {
  it("with equal languages each side puts the shared one back first, checked", () => {
    const s = settings({ languages: { mine: "en", theirs: "en" } });
    const model = buildTrayMenu(context({ settings: s }));
    for (const side of ["mine", "theirs"] as const) {
      const menu = find(model.menu.items, `tray.${side}`) as Extract<TrayMenuItem, { kind: "submenu" }>;
      const entries = ids(menu.items);
      expect(entries[0]).toBe(`tray.${side}.en`);
      expect(entries.filter((id) => id === `tray.${side}.en`)).toHaveLength(1);
      expect(entries).toHaveLength(60);
      expect(menu.items[0]).toMatchObject({ checked: true, text: "English" });
      expect(menu.items.slice(1).every((i) => i.kind === "item" && i.checked === false)).toBe(true);
    }
  });

  it("each side leaves out the other side's language; choosing replaces only its side", () => {
    const model = buildTrayMenu(context());
    const mine = find(model.menu.items, "tray.mine") as Extract<TrayMenuItem, { kind: "submenu" }>;
    expect(mine.text).toBe("I speak · 中文");
    expect(ids(mine.items)).not.toContain("tray.mine.en");
    expect(ids(mine.items)).toContain("tray.mine.zh");
    expect(model.actions.get("tray.mine.ja")).toEqual({ kind: "languages", languages: { mine: "ja", theirs: "en" } });
    expect(model.actions.get("tray.theirs.yue")).toEqual({ kind: "languages", languages: { mine: "zh", theirs: "yue" } });
    expect(find(mine.items, "tray.mine.yue")).toMatchObject({ text: "粵語 · Subtitles only" });
    expect(model.actions.get("tray.swap")).toEqual({ kind: "languages", languages: { mine: "en", theirs: "zh" } });
  });

  it("the idle menu has none until settings are loaded, and then start is disabled", () => {
    const model = buildTrayMenu(context({ settings: null }));
    expect(find(model.menu.items, "tray.mine")).toBeUndefined();
    expect(find(model.menu.items, "tray.start")).toMatchObject({ enabled: false, accelerator: null });
  });
});

describe("the warning entry", () => {
  const error = alert("a-error", { severity: "error", kind: { kind: "providerNotConfigured" }, raisedAtUnixMs: 10, actions: [{ id: "dismiss", primary: false }, { id: "openProviderSettings", primary: true }] });
  const newerWarning = alert("a-warn", { severity: "warning", raisedAtUnixMs: 20 });
  const laterWarning = alert("a-later", { severity: "warning", kind: { kind: "driverNotInstalled" }, raisedAtUnixMs: 30, actions: [{ id: "dismiss", primary: false }, { id: "showSetupGuide", primary: false }] });
  const sameTime = alert("a-same", { severity: "warning", kind: { kind: "screenShareStarted" }, raisedAtUnixMs: 20 });
  const notInstalled = { state: "error", name: null, detail: "virtualMic.notInstalled" } as const;
  const notSelected = (name: string | null) => ({ state: "warning", name, detail: "virtualMic.notSelected" }) as const;
  const withMic = (virtualMic: DeviceEntry) => ({
    ...sampleDeviceStatus(settings()),
    virtualMic,
  });
  const zoomInCall = meetingApp("us.zoom.xos", { name: "Zoom", inCall: true });

  it.each([
    ["an error beats a newer warning", { alerts: [error, newerWarning] }, "No translation service configured", "statusUnavailable", { kind: "alert", alert: error, action: "openProviderSettings" }],
    ["the later of two warnings", { alerts: [newerWarning, laterWarning] }, "Orvandelle Mic is not installed", "statusPartiallyAvailable", { kind: "alert", alert: laterWarning, action: "showSetupGuide" }],
    ["on a tie the earlier in the list", { alerts: [sameTime, newerWarning] }, "You are sharing your screen", "statusPartiallyAvailable", { kind: "alert", alert: sameTime, action: "dismiss" }],
    ["a failed start without alerts", { startError: "Could not start" }, "Could not start", "statusUnavailable", null],
    ["a missing virtual microphone while idle", { deviceStatus: withMic(notInstalled) }, "Orvandelle Mic is not installed", "statusPartiallyAvailable", { kind: "openMain", route: "/onboarding?step=device" }],
    ["an unselected virtual microphone names the app", { deviceStatus: withMic(notSelected("Teams")) }, "Teams has not selected Orvandelle Mic", "statusPartiallyAvailable", { kind: "openMain", route: "/onboarding?step=connect" }],
    ["or the current meeting app", { deviceStatus: withMic(notSelected(null)), meetingApps: [zoomInCall] }, "Zoom has not selected Orvandelle Mic", "statusPartiallyAvailable", { kind: "openMain", route: "/onboarding?step=connect" }],
  ] as const)("%s", (_name, change, text, icon, action) => {
    const model = buildTrayMenu(context(change as Partial<Context>));
    expect(find(model.menu.items, "tray.warning")).toMatchObject({ text, icon, enabled: true });
    expect(model.actions.get("tray.warning")).toEqual({ kind: "warning" });
    expect(model.warning?.action ?? null).toEqual(action);
    const at = model.menu.items.findIndex((i) => i.kind === "item" && i.id === "tray.warning");
    expect(model.menu.items[at - 1]).toEqual({ kind: "separator" });
    expect(model.menu.items[at + 1]).toEqual({ kind: "separator" });
  });

  it.each([
    ["no alert and a working microphone", {}],
    ["an active session hides the microphone warning", { session: live, deviceStatus: withMic(notInstalled) }],
    ["an unselected microphone with no name to give", { deviceStatus: withMic(notSelected(null)) }],
    ["another microphone detail", { deviceStatus: withMic({ state: "warning", name: null, detail: "virtualMic.somethingElse" }) }],
  ] as const)("none: %s", (_name, change) => {
    const model = buildTrayMenu(context(change as Partial<Context>));
    expect(find(model.menu.items, "tray.warning")).toBeUndefined();
    expect(model.warning).toBeNull();
  });

  it("an alert and an active session each take the place of a failed start", () => {
    expect(buildTrayMenu(context({ alerts: [error], startError: "x" })).warning?.text).toBe("No translation service configured");
    expect(buildTrayMenu(context({ session: live, startError: "x" })).warning).toBeNull();
    expect(buildTrayMenu(context({ session: live, alerts: [error], startError: "x" })).warning?.text).toBe("No translation service configured");
    expect(mostSevereAlert([])).toBeNull();
  });
});

describe("the session part", () => {
  it("idle: product and service state, the meeting line and its call minutes", () => {
    const inCall = (startedMsAgo: number | null, change = {}) =>
      meetingApp("us.zoom.xos", { name: "Zoom", inCall: true, callStartedAtUnixMs: startedMsAgo === null ? null : now - startedMsAgo, ...change });
    const line = (change: Partial<Context>) => {
      const model = buildTrayMenu(context(change));
      return [find(model.menu.items, "tray.status"), find(model.menu.items, "tray.meeting")];
    };
    expect(line({ providers: null, meetingApps: [] })).toMatchObject([
      { text: "Orvandelle", enabled: false },
      { text: "No meeting detected", icon: "statusNone", enabled: false },
    ]);
    expect(line({ providers: [{ id: "mock", configured: true, credentialSource: null }], meetingApps: [inCall(12 * 60_000 + 5)] })).toMatchObject([
      { text: "Orvandelle · No translation service configured" },
      { text: "Zoom meeting · in a call for 12 min", icon: "statusAvailable" },
    ]);
    expect(line({ meetingApps: [inCall(59_000)] })[1]).toMatchObject({ text: "Zoom meeting · in a call" });
    expect(line({ meetingApps: [inCall(null)] })[1]).toMatchObject({ text: "Zoom meeting · in a call" });
    const playing = meetingApp("com.google.Chrome", { name: "Google Chrome", isBrowser: true, producingAudio: true });
    expect(line({ meetingApps: [playing] })).toMatchObject([{ text: "Orvandelle · Translation service is working" }, { text: "Google Chrome web meeting · playing sound" }]);
  });

  it("active: status line, pause or resume, and the channel entries", () => {
    const model = buildTrayMenu(context({ session: live, clock: "01:05", lagMs: 2345 }));
    expect(find(model.menu.items, "tray.status")).toMatchObject({ text: "Zoom meeting · Translating 01:05 · Delay 2.3 s", icon: "statusAvailable", enabled: false });
    expect(find(model.menu.items, "tray.pause")).toMatchObject({ text: "Pause", enabled: true });
    expect(model.actions.get("tray.pause")).toEqual({ kind: "pause" });
    expect(find(model.menu.items, "tray.listen")).toMatchObject({ text: "Listen · MacBook Pro Speakers", checked: true, enabled: true });
    expect(model.actions.get("tray.listen")).toEqual({ kind: "listen", on: false });
    expect(find(model.menu.items, "tray.mic")).toMatchObject({ checked: true });
    expect(model.actions.get("tray.mic")).toEqual({ kind: "mic", muted: true });
    expect(find(model.menu.items, "tray.speak")).toMatchObject({ text: "Speak · Hold ⌥ Space to speak", enabled: true });
    expect(find(model.menu.items, "tray.overlay")).toMatchObject({ checked: true });
    expect(model.actions.get("tray.overlay")).toEqual({ kind: "overlay", visible: false });
    expect(find(model.menu.items, "tray.start")).toBeUndefined();

    const paused = buildTrayMenu(context({ session: { ...live, status: "paused" }, clock: "01:05", lagMs: 2345 }));
    expect(find(paused.menu.items, "tray.status")).toMatchObject({ text: "Zoom meeting · Paused 01:05", icon: "statusNone" });
    expect(find(paused.menu.items, "tray.pause")).toMatchObject({ text: "Resume", enabled: true });
    expect(paused.actions.get("tray.pause")).toEqual({ kind: "resume" });
    const starting = buildTrayMenu(context({ session: { ...live, status: "starting", meeting: null } }));
    expect(find(starting.menu.items, "tray.status")).toMatchObject({ text: "Orvandelle · Connecting…" });
    expect(find(starting.menu.items, "tray.pause")).toMatchObject({ enabled: false });
  });

  it("listening unavailable for my language: listen unchecked and disabled, volume disabled", () => {
    const session = { ...live, languages: { mine: "yue", theirs: "en" } };
    const model = buildTrayMenu(context({ session }));
    expect(find(model.menu.items, "tray.listen")).toMatchObject({
      text: "Listen · 粵語 gets subtitles only, no translated speech",
      checked: false,
      enabled: false,
    });
    expect(model.actions.get("tray.listen")).toEqual({ kind: "listen", on: true });
    expect(find(model.menu.items, "tray.volume")).toMatchObject({ enabled: false });
  });

  it.each([
    ["a muted microphone", { micMuted: true, speakMode: "continuous" }, { mine: "zh", theirs: "en" }, "Speak · Translating all you say", false],
    ["speech missing on their side", { speakMode: "off" }, { mine: "zh", theirs: "yue" }, "Speak · 粵語 gets subtitles only, no translated speech", false],
    ["speaking off", { speakMode: "off" }, { mine: "zh", theirs: "en" }, "Speak · They hear your own voice", true],
  ] as const)("the speak submenu with %s", (_name, channels, languages, text, enabled) => {
    const session = { ...live, languages, channels: { ...live.channels, ...channels } };
    const model = buildTrayMenu(context({ session }));
    const speak = find(model.menu.items, "tray.speak") as Extract<TrayMenuItem, { kind: "submenu" }>;
    expect(speak).toMatchObject({ text, enabled });
    expect(ids(speak.items)).toEqual(["tray.speak.pushToTalk", "tray.speak.continuous", "tray.speak.off"]);
    expect(speak.items.find((i) => i.kind === "item" && i.checked === true)).toMatchObject({ id: `tray.speak.${session.channels.speakMode}` });
  });

  it("the overlay policy never leaves the overlay entry out", () => {
    const model = buildTrayMenu(context({ session: live, settings: settings({ overlayPolicy: "never" }) }));
    expect(find(model.menu.items, "tray.overlay")).toBeUndefined();
    expect(model.actions.has("tray.overlay")).toBe(false);
  });
});

describe("the common part", () => {
  it.each([
    ["signed in", sampleAccount("signedIn", now), "Lin Chen", "/settings/account"],
    ["signed out", sampleAccount("signedOut", now), "Sign in to Orvandelle", null],
    ["not yet known", null, "Sign in to Orvandelle", null],
  ] as const)("the account entry when %s", (_name, account, text, route) => {
    const model = buildTrayMenu(context({ account }));
    expect(find(model.menu.items, "tray.account")).toMatchObject({ text, enabled: true });
    expect(model.actions.get("tray.account")).toEqual({ kind: "openMain", route });
  });

  it("every entry without an action is disabled, and every item carries all its fields", () => {
    const model = buildTrayMenu(context({ session: live, alerts: [alert("a")] }));
    const walk = (items: readonly TrayMenuItem[]): void => {
      for (const item of items) {
        if (item.kind === "submenu") walk(item.items);
        if (item.kind !== "item") continue;
        expect(Object.keys(item)).toEqual(["kind", "id", "text", "enabled", "checked", "accelerator", "icon"]);
        expect(item.id.startsWith("tray.")).toBe(true);
        if (!model.actions.has(item.id)) expect(item.enabled).toBe(false);
      }
    };
    walk(model.menu.items);
    expect(model.actions.get("tray.openMain")).toEqual({ kind: "openMain", route: null });
    expect(model.actions.get("tray.settings")).toEqual({ kind: "openMain", route: "/settings" });
    expect(model.actions.get("tray.quit")).toEqual({ kind: "quit" });
  });
});
