// The tray page against a scripted runtime: what it fetches and when, which menus it
// sends, and what a chosen entry sends.
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { alert, meetingApp, sessionState, settings } from "../../../tests/fixtures";
import { sampleAccount, sampleDeviceStatus, sampleProviders } from "../../preview/samples";
import type { TrayMenu } from "../../runtime";
const { settle } = await import("../../../tests/fake-runtime");
const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { accountStore, alertStore, sessionStore, settingsStore } = await import("../../state");
const { TrayPage, createMenuSender } = await import("./TrayPage");

const dom = useDomRoot();
const start = new Date("2026-03-02T10:00:00Z").getTime();
const zoom = meetingApp("us.zoom.xos", { name: "Zoom", inCall: true, callStartedAtUnixMs: start - 120_000 });

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  // Replies settle on real timeouts; the clock, the tickers and the throttle run on fake time.
  vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
  vi.setSystemTime(start);
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  sessionStore.setState({ state: sessionState(), metrics: null, segments: [], stableLength: {} });
  settingsStore.setState({ settings: settings() });
  accountStore.setState({ state: sampleAccount("signedIn", start) });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

const count = (command: string) => fake.sent().filter((c) => c === command).length;
const flush = () => act(settle);

/** Mounts the page and answers its three fetches. */
async function mount() {
  await dom.render(<TrayPage />);
  await act(settle);
  await act(async () => {
    await fake.reply("get_device_status", sampleDeviceStatus(settings()));
    await fake.reply("get_provider_status", [...sampleProviders]);
    await fake.reply("list_meeting_apps", [zoom]);
  });
}

const lastMenu = () => fake.lastArgs("set_tray_menu")?.request as TrayMenu;
const choose = (id: string) =>
  act(async () => {
    fake.emit("tray:selected", id);
    await settle();
  });

describe("the outside data", () => {
  it("is fetched at start and on opening, at most once every 1500 ms; a detected meeting always asks again", async () => {
    await mount();
    expect(count("get_device_status")).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    await act(async () => fake.emit("tray:opening", undefined as never));
    expect([count("get_device_status"), count("get_provider_status"), count("list_meeting_apps")]).toEqual([1, 1, 1]);
    await act(async () => vi.advanceTimersByTimeAsync(500));
    await act(async () => fake.emit("tray:opening", undefined as never));
    expect([count("get_device_status"), count("get_provider_status"), count("list_meeting_apps")]).toEqual([2, 2, 2]);
    await act(async () => fake.emit("meeting:detected", zoom));
    await act(async () => fake.emit("meeting:detected", null));
    expect(count("list_meeting_apps")).toBe(4);
  });
});

describe("sending the menu", () => {
  it("sends a changed menu, never an unchanged one", async () => {
    await mount();
    const before = count("set_tray_menu");
    expect(lastMenu().items[1]).toMatchObject({ id: "tray.meeting", text: "Zoom meeting · in a call for 2 min" });
    // New records with the same content build the same menu.
    await act(async () => alertStore.setState({ alerts: [] }));
    await act(async () => settingsStore.setState({ settings: settings() }));
    expect(count("set_tray_menu")).toBe(before);
    await act(async () => settingsStore.setState({ settings: settings({ languages: { mine: "ja", theirs: "en" } }) }));
    expect(count("set_tray_menu")).toBe(before + 1);
    expect(lastMenu().items.find((i) => i.kind !== "separator" && i.id === "tray.mine")).toMatchObject({ text: "I speak · 日本語" });
  });

  it("a failed send is reported and sent again on the next change, even with the same menu", async () => {
    const sent: TrayMenu[] = [];
    const outcomes: ((ok: boolean) => void)[] = [];
    const report = vi.fn();
    const send = createMenuSender(
      (menu) => {
        sent.push(menu);
        return new Promise((resolve, reject) => outcomes.push((ok) => (ok ? resolve(null) : reject({ code: "internal", message: "x" }))));
      },
      report,
    );
    const a: TrayMenu = { items: [{ kind: "separator" }] };
    const b: TrayMenu = { items: [] };
    send(a);
    send(structuredClone(a));
    expect(sent).toHaveLength(1);
    outcomes[0]?.(false);
    await flush();
    expect(report).toHaveBeenCalledWith({ code: "internal", message: "x" });
    send(structuredClone(a));
    expect(sent).toHaveLength(2);
    // A failure that a newer menu has overtaken forgets nothing.
    send(b);
    outcomes[1]?.(false);
    await flush();
    send(structuredClone(b));
    expect(sent).toHaveLength(3);
  });

  it("while a session runs the clock changes the menu every second", async () => {
    sessionStore.setState({ state: sessionState({ status: "live", meeting: zoom, startedAtUnixMs: start - 5000 }) });
    await mount();
    const before = count("set_tray_menu");
    expect(lastMenu().items[0]).toMatchObject({ text: "Zoom meeting · Translating 00:05" });
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(count("set_tray_menu")).toBe(before + 1);
    expect(lastMenu().items[0]).toMatchObject({ text: "Zoom meeting · Translating 00:06" });
  });
});

describe("choosing an entry", () => {
  const live = () => sessionState({ status: "live", meeting: zoom, startedAtUnixMs: start, overlayVisible: true });
  const channel = (change: object) => ({ request: { subtitles: null, listen: null, speakMode: null, ...change } });

  it.each([
    ["tray.swap", false, "update_settings", { settings: { ...settings(), languages: { mine: "en", theirs: "zh" } } }],
    ["tray.mine.ja", true, "set_languages", { request: { mine: "ja", theirs: "en" } }],
    ["tray.volume.50", true, "set_original_volume", { percent: 50 }],
    ["tray.mic", true, "set_channel", channel({ micMuted: true })],
    ["tray.listen", true, "set_channel", channel({ listen: false })],
    ["tray.speak.continuous", true, "set_channel", channel({ speakMode: "continuous" })],
    ["tray.overlay", true, "set_overlay_visible", { visible: false }],
    ["tray.pause", true, "pause_session", undefined],
    ["tray.stop", true, "stop_session", undefined],
    ["tray.settings", false, "show_main_window", { route: "/settings" }],
    ["tray.account", false, "show_main_window", { route: "/settings/account" }],
    ["tray.quit", false, "quit_app", undefined],
  ] as const)("%s (session running: %s) sends %s", async (id, running, command, args) => {
    if (running) sessionStore.setState({ state: live() });
    await mount();
    const before = fake.sent().length;
    await choose(id);
    const sent = fake.sent().slice(before).filter((c) => c !== "set_tray_menu");
    expect(sent).toEqual([command]);
    expect(fake.lastArgs(command)).toEqual(args);
  });

  it("ignores an id the newest menu does not have", async () => {
    await mount();
    const before = fake.sent().length;
    await choose("tray.pause");
    await choose("tray.nothing");
    expect(fake.sent().slice(before)).toEqual([]);
  });

  it("starts with the settings and the detected meeting; a failed start becomes the warning entry, not a notice", async () => {
    await mount();
    await choose("tray.start");
    const s = settings();
    expect(fake.lastArgs("start_session")).toEqual({
      request: { meetingBundleId: "us.zoom.xos", languages: s.languages, channels: s.defaultChannels, saveTranscript: true },
    });
    await act(async () => fake.fail("start_session", { code: "provider.not_configured", message: "no provider" }));
    const warning = lastMenu().items.find((i) => i.kind !== "separator" && i.id === "tray.warning");
    expect(warning).toMatchObject({ icon: "statusUnavailable", enabled: true });
    expect(warning).not.toMatchObject({ text: "" });
    expect(alertStore.getState().notices).toEqual([]);
    // Choosing it without an action of its own shows the main window; a new start clears it.
    await choose("tray.warning");
    expect(fake.lastArgs("show_main_window")).toEqual({ route: null });
    await choose("tray.start");
    expect(lastMenu().items.some((i) => i.kind !== "separator" && i.id === "tray.warning")).toBe(false);
  });

  // The failure's reply and the session's states arrive in either order.
  it.each([
    ["after the state is idle again", ["starting", "idle", "reply"]],
    ["while the state still reads starting", ["starting", "reply", "idle"]],
  ])("a start that fails after starting, its reply %s, leaves the warning until a session runs", async (_order, steps) => {
    await mount();
    await choose("tray.start");
    const refused = { code: "translation.unavailable", message: "meter refused" };
    const warningText = () => lastMenu().items.find((i) => i.kind !== "separator" && i.id === "tray.warning");
    for (const step of steps) {
      await act(async () => {
        if (step === "reply") await fake.fail("start_session", refused);
        else sessionStore.setState({ state: sessionState({ status: step as "starting" | "idle", meeting: zoom, lastError: step === "idle" ? refused : null }) });
        await settle();
      });
    }
    expect(warningText()).toMatchObject({ text: "Can't reach the account service. Check your connection and try again.", icon: "statusUnavailable" });
    // A session that runs takes its place for good.
    await act(async () => sessionStore.setState({ state: live() }));
    await act(async () => sessionStore.setState({ state: sessionState({ status: "idle" }) }));
    expect(warningText()).toBeUndefined();
  });

  // A language change while a session runs restarts it; its new start's failure shows as
  // a failed Start does, whichever order its reply and the session's states come in.
  it.each([
    ["after the state is idle again", ["stopping", "starting", "idle", "reply"]],
    ["while the state still reads starting", ["stopping", "starting", "reply", "idle"]],
    ["while the state still reads live", ["reply", "stopping", "starting", "idle"]],
  ])("a restart for new languages whose new start fails, its reply %s, becomes the warning entry", async (_order, steps) => {
    sessionStore.setState({ state: live() });
    await mount();
    await choose("tray.mine.ja");
    const refused = { code: "translation.unavailable", message: "meter refused" };
    const warningText = () => lastMenu().items.find((i) => i.kind !== "separator" && i.id === "tray.warning");
    for (const step of steps) {
      await act(async () => {
        if (step === "reply") await fake.fail("set_languages", refused);
        else sessionStore.setState({ state: sessionState({ status: step as "stopping" | "starting" | "idle", meeting: zoom, lastError: step === "idle" ? refused : null }) });
        await settle();
      });
    }
    expect(warningText()).toMatchObject({ text: "Can't reach the account service. Check your connection and try again.", icon: "statusUnavailable" });
    expect(alertStore.getState().notices).toEqual([]);
    // A session that runs again takes its place.
    await act(async () => sessionStore.setState({ state: live() }));
    expect(warningText()).toBeUndefined();
  });

  it("the warning of an alert runs the alert's primary action", async () => {
    alertStore.setState({ alerts: [alert("a-1", { actions: [{ id: "dismiss", primary: false }, { id: "showSetupGuide", primary: true }] })] });
    await mount();
    await choose("tray.warning");
    expect(fake.lastArgs("run_alert_action")).toEqual({ request: { alertId: "a-1", action: "showSetupGuide" } });
  });

  it("the preview list runs the same actions and opens submenus", async () => {
    sessionStore.setState({ state: live() });
    await mount();
    const entry = (id: string) => dom.host.querySelector<HTMLButtonElement>(`[data-id="${id}"]`);
    expect(entry("tray.status")?.disabled).toBe(true);
    expect(entry("tray.mic")?.getAttribute("aria-checked")).toBe("true");
    expect(entry("tray.volume")?.textContent).toBe("Original 20%");
    expect(entry("tray.volume")?.getAttribute("aria-haspopup")).toBe("menu");
    expect(entry("tray.volume.30")).toBeNull();
    await act(async () => entry("tray.volume")?.click());
    await act(async () => entry("tray.volume.30")?.click());
    expect(fake.lastArgs("set_original_volume")).toEqual({ percent: 30 });
    await act(async () => entry("tray.openMain")?.click());
    expect(fake.lastArgs("show_main_window")).toEqual({ route: null });
  });
});
