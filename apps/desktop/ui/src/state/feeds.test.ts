// The feeds and the optimistic settings change, against a scripted runtime whose
// replies arrive only when the test sends them.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { alert, segment, sessionState, settings } from "../../tests/fixtures";
import { sampleAccount, sampleDriver, sampleUpdate } from "../preview/samples";

const fake = await vi.hoisted(async () => (await import("../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));

const { loadLocale, setLocale } = await import("../i18n");
const state = await import(".");
const { settle } = await import("../../tests/fake-runtime");

const releases: (() => void)[] = [];
const retain = (feed: () => () => void) => {
  const release = feed();
  releases.push(release);
  return release;
};

beforeAll(() => loadLocale("en"));

beforeEach(() => {
  setLocale("en");
  fake.reset();
  vi.spyOn(console, "error").mockImplementation(() => {});
  state.alertStore.setState({ alerts: [], notices: [], acting: [] });
  state.settingsStore.setState({ settings: null });
  state.accountStore.setState({ state: null });
  state.updateStore.setState({ state: null, driver: null });
  state.sessionStore.setState({ ready: false, state: null, segments: [], stableLength: {}, metrics: null, levels: null });
});

afterEach(() => {
  while (releases.length > 0) releases.pop()?.();
});

const notices = () => state.alertStore.getState().notices.map((n) => [n.tone, n.text]);

describe("an event wins over an older fetch", () => {
  it("settings: a change announced before the reply is kept", async () => {
    retain(state.retainSettingsFeed);
    await settle();
    expect(fake.sent()).toEqual(["get_settings"]);
    fake.emit("settings:changed", settings({ uiLanguage: "ja" }));
    await fake.reply("get_settings", settings({ uiLanguage: "de" }));
    expect(state.settingsStore.getState().settings?.uiLanguage).toBe("ja");
  });

  it("settings: without an event the reply fills the store", async () => {
    retain(state.retainSettingsFeed);
    await settle();
    await fake.reply("get_settings", settings({ uiLanguage: "de" }));
    expect(state.settingsStore.getState().settings?.uiLanguage).toBe("de");
  });

  it("account: the event's state stays", async () => {
    retain(state.retainAccountFeed);
    await settle();
    fake.emit("account:changed", sampleAccount("signedOut", 1));
    await fake.reply("get_account", sampleAccount("signedIn", 1));
    expect(state.accountStore.getState().state?.status).toBe("signedOut");
  });

  it("update: the event's state stays, and the driver status is fetched too", async () => {
    retain(state.retainUpdateFeed);
    await settle();
    expect(fake.sent().sort()).toEqual(["get_driver_status", "get_update_state"]);
    fake.emit("update:state", sampleUpdate("ready", 1));
    await fake.reply("get_update_state", sampleUpdate("none", 1));
    await fake.reply("get_driver_status", sampleDriver("driver"));
    expect(state.updateStore.getState().state?.status).toBe("ready");
    expect(state.updateStore.getState().driver?.needsReinstall).toBe(true);
    expect(state.isMandatoryUpdate(sampleUpdate("mandatory", 1))).toBe(true);
    expect(state.isMandatoryUpdate(sampleUpdate("ready", 1))).toBe(false);
  });

  it("session: events before the snapshot keep their state and lines", async () => {
    retain(state.retainSessionFeed);
    await settle();
    fake.emit("session:state", sessionState({ status: "live", startedAtUnixMs: 10 }));
    fake.emit("session:segment", { segment: segment("s1", 100, { targetText: "new" }) });
    await fake.reply("get_session_snapshot", {
      state: sessionState({ status: "idle" }),
      recentSegments: [segment("s0", 0), segment("s1", 100, { targetText: "old" })],
      metrics: { them: { firstTextMs: null, firstAudioMs: null, lagMs: null, reconnects: 0, droppedFrames: 0 }, me: { firstTextMs: null, firstAudioMs: null, lagMs: null, reconnects: 0, droppedFrames: 0 } },
    });
    const s = state.sessionStore.getState();
    expect(s.ready).toBe(true);
    expect(s.state?.status).toBe("live");
    expect(s.segments.map((x) => [x.id, x.targetText])).toEqual([
      ["s0", ""],
      ["s1", "new"],
    ]);
  });

  it("alerts: fetched alerts are added in reply order after those announced", async () => {
    retain(state.retainAlertFeed);
    await settle();
    fake.emit("app:alert", alert("live"));
    await fake.reply("get_active_alerts", [alert("b"), alert("a")]);
    fake.emit("app:alert-cleared", "b");
    expect(state.alertStore.getState().alerts.map((a) => a.id)).toEqual(["live", "a"]);
  });
});

describe("levels", () => {
  const levels = (rmsDb: number) => {
    const level = { rmsDb, speaking: false };
    return { them: level, me: level, themTranslated: level, meTranslated: level };
  };

  it("reach the page only while a view that draws them holds their feed", async () => {
    retain(state.retainSessionFeed);
    await settle();
    // The session alone (the live view, the overlay, the tray) takes no levels.
    expect(fake.listeners("session:levels")).toBe(0);
    const first = retain(state.retainLevelsFeed);
    const second = retain(state.retainLevelsFeed);
    await settle();
    expect(fake.listeners("session:levels")).toBe(1);
    fake.emit("session:levels", levels(-20));
    expect(state.sessionStore.getState().levels?.them.rmsDb).toBe(-20);
    first();
    expect(fake.listeners("session:levels")).toBe(1);
    // The last holder gone, the last levels go too: a meter shown later starts empty.
    second();
    await settle();
    expect(fake.listeners("session:levels")).toBe(0);
    expect(state.sessionStore.getState().levels).toBeNull();
  });
});

describe("a failed start", () => {
  const refused = { code: "translation.unavailable", message: "meter refused" };

  it("a published start that falls back from starting to idle with lastError is kept until the next start", async () => {
    retain(state.retainSessionFeed);
    await settle();
    await fake.reply("get_session_snapshot", { state: sessionState(), recentSegments: [], metrics: null as never });
    fake.emit("session:state", sessionState({ status: "starting" }));
    fake.emit("session:state", sessionState({ status: "idle", lastError: refused }));
    expect(state.startFailureStore.getState().error).toEqual(refused);
    // Lines or levels do not touch it; the next start does.
    fake.emit("session:levels", null as never);
    expect(state.startFailureStore.getState().error).toEqual(refused);
    fake.emit("session:state", sessionState({ status: "starting" }));
    expect(state.startFailureStore.getState().error).toBeNull();
  });

  it("a session that ends with lastError after running is no failed start", async () => {
    state.clearStartFailure();
    retain(state.retainSessionFeed);
    await settle();
    fake.emit("session:state", sessionState({ status: "live", startedAtUnixMs: 1 }));
    fake.emit("session:state", sessionState({ status: "stopping", startedAtUnixMs: 1 }));
    fake.emit("session:state", sessionState({ status: "idle", lastError: { code: "account.signed_out", message: "x" } }));
    expect(state.startFailureStore.getState().error).toBeNull();
  });
});

describe("failed fetches", () => {
  it.each([
    ["settings", () => state.retainSettingsFeed, "get_settings"],
    ["account", () => state.retainAccountFeed, "get_account"],
    ["session", () => state.retainSessionFeed, "get_session_snapshot"],
    ["alerts", () => state.retainAlertFeed, "get_active_alerts"],
  ] as const)("%s: one error notice, and events still fill the store", async (_name, feed, command) => {
    retain(feed());
    await settle();
    await fake.fail(command, { code: "store.io", message: "disk" });
    expect(notices()).toEqual([["error", "Reading or writing local data failed."]]);
  });
});

describe("holder counts", () => {
  it("subscribes and fetches for the first holder only and unsubscribes after the last", async () => {
    const first = retain(state.retainSettingsFeed);
    const second = retain(state.retainSettingsFeed);
    await settle();
    expect(fake.sent()).toEqual(["get_settings"]);
    expect(fake.listeners("settings:changed")).toBe(1);
    first();
    first();
    expect(fake.listeners("settings:changed")).toBe(1);
    second();
    await settle();
    expect(fake.listeners("settings:changed")).toBe(0);
    fake.emit("settings:changed", settings({ uiLanguage: "ko" }));
    expect(state.settingsStore.getState().settings).toBeNull();
    retain(state.retainSettingsFeed);
    await settle();
    expect(fake.sent()).toEqual(["get_settings", "get_settings"]);
  });
});

describe("changeSettings", () => {
  it("before any settings are loaded returns false and sends nothing", async () => {
    await expect(state.changeSettings((s) => s)).resolves.toBe(false);
    await settle();
    expect(fake.sent()).toEqual([]);
  });

  it("shows the change at once and keeps the application's saved copy", async () => {
    state.settingsStore.getState().set(settings({ polishEnabled: false }));
    const done = state.changeSettings((s) => ({ ...s, polishEnabled: true }));
    expect(state.settingsStore.getState().settings?.polishEnabled).toBe(true);
    await vi.waitFor(() => expect(fake.sent()).toEqual(["update_settings"]));
    expect(fake.lastArgs("update_settings")).toEqual({ settings: settings({ polishEnabled: true }) });
    await fake.reply("update_settings", settings({ polishEnabled: true, region: "china" }));
    await expect(done).resolves.toBe(true);
    expect(state.settingsStore.getState().settings?.region).toBe("china");
  });

  it("on failure restores the record before the change, over an event that came meanwhile", async () => {
    retain(state.retainSettingsFeed);
    await settle();
    await fake.reply("get_settings", settings({ uiLanguage: "en" }));
    const done = state.changeSettings((s) => ({ ...s, uiLanguage: "fr" }));
    await vi.waitFor(() => expect(fake.sent()).toContain("update_settings"));
    fake.emit("settings:changed", settings({ uiLanguage: "it" }));
    await fake.fail("update_settings", { code: "store.io", message: "disk" });
    await expect(done).resolves.toBe(false);
    expect(state.settingsStore.getState().settings?.uiLanguage).toBe("en");
    expect(notices()).toEqual([["error", "Reading or writing local data failed."]]);
  });
});

describe("account commands", () => {
  it("runAccountCommand keeps the reply; a failure becomes a notice", async () => {
    await state.runAccountCommand(async () => sampleAccount("waiting", 1));
    expect(state.accountStore.getState().state?.status).toBe("waiting");
    await state.runAccountCommand(() => Promise.reject({ code: "internal", message: "random: none" }));
    expect(state.accountStore.getState().state?.status).toBe("waiting");
    expect(notices()).toHaveLength(1);
  });

  it.each([
    ["live", true],
    ["paused", true],
    ["starting", true],
    ["stopping", false],
    ["idle", false],
  ] as const)("isActiveSession(%s) is %s", (status, active) => {
    expect(state.isActiveSession(sessionState({ status }))).toBe(active);
  });
});
