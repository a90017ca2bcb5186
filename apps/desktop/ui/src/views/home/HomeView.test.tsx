// Home against a scripted runtime: the notice of a failed start, which waits while a
// session runs, and the permission fix of a notice, which asks while it still can.
import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { alert, failedRestartStates, sessionState, settings } from "../../../tests/fixtures";
import type { PermissionStatus } from "../../runtime";
import { formatHotkey } from "../shared/hotkeys";
import { sampleDeviceStatus } from "../../preview/samples";

const { settle } = await import("../../../tests/fake-runtime");
const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore, errorText, followStartFailures, sessionStore, settingsStore, startFailureStore } = await import("../../state");
const { HomeView } = await import("./HomeView");

const dom = useDomRoot();

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  startFailureStore.setState({ error: null });
  settingsStore.setState({ settings: settings() });
  sessionStore.setState({ ready: true, state: sessionState(), segments: [], stableLength: {}, metrics: null });
});
afterEach(() => vi.restoreAllMocks());

const show = () =>
  dom.render(
    <MemoryRouter initialEntries={["/"]}>
      <HomeView />
    </MemoryRouter>,
  );
const q = (selector: string) => dom.host.querySelector<HTMLElement>(selector);
const click = (element: Element | null) => act(async () => (element as HTMLElement).click());

describe("home notice", () => {
  it("a failed start shows its notice, which does not show while a session runs", async () => {
    await show();
    await click(q(".home-start"));
    await act(() => fake.fail("start_session", { code: "provider.not_configured", message: "no provider" }));
    expect(q(".home-notice")?.dataset.notice).toBe("startFailed");
    expect(q(".home-notice")?.getAttribute("role")).toBe("alert");

    await act(async () => sessionStore.setState({ state: sessionState({ status: "live", startedAtUnixMs: 1 }) }));
    expect(q(".home-notice")).toBeNull();
  });

  // The account has no minutes left: the start's failure says so, and leads to the account.
  it("a start refused for lack of minutes says so and offers the account", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await dom.render(
      <MemoryRouter initialEntries={["/"]}>
        <Routes>
          <Route path="/" element={<HomeView />} />
          <Route path="/settings/account" element={<p data-testid="account-settings" />} />
        </Routes>
      </MemoryRouter>,
    );
    await click(q(".home-start"));
    await act(() => fake.fail("start_session", { code: "translation.unavailable", message: "out_of_minutes" }));
    expect(q(".home-notice")?.dataset.notice).toBe("startFailed");
    expect(q(".home-notice")?.textContent).toContain("Your translation minutes are used up.");
    expect(q(".home-notice")?.textContent).not.toContain("Can't reach the account service");
    // The notice outlives the view, so it can still be put away.
    expect(q('.home-notice [data-control="close-start-failure"]')?.textContent).toBe("Close");
    await click(q('.home-notice [data-control="open-account"]'));
    expect(q('[data-testid="account-settings"]')).not.toBeNull();
  });

  // A language change while a session runs stops it and starts it again; when the new
  // start fails, one error shows (whichever of the reply and the state comes first), and
  // the user can close it.
  it.each(["the state", "the reply"])("a restart whose new start fails shows one error to close, %s first", async (first) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const unfollow = sessionStore.subscribe((now, before) => followStartFailures(before.state, now.state));
    try {
      sessionStore.setState({ state: sessionState({ status: "live", startedAtUnixMs: 1 }) });
      await show();
      await click(q(".home-swap"));
      expect(fake.sent()).toContain("set_languages");
      const refused = { code: "translation.unavailable", message: "meter refused" };
      const reply = () => act(() => fake.fail("set_languages", refused));
      const states = () =>
        act(async () => {
          for (const state of failedRestartStates(refused)) sessionStore.getState().applyState(state);
        });
      if (first === "the state") {
        await states();
        await reply();
      } else {
        await reply();
        await states();
      }
      const shown = () => [
        ...[...dom.host.querySelectorAll(".home-notice[data-notice=\"startFailed\"]")].map(() => "start failed"),
        ...alertStore.getState().notices.map((n) => n.text),
      ];
      expect(shown()).toEqual(["start failed"]);
      expect(q(".home-notice")?.textContent).toContain(errorText(refused));
      await click(q(".home-notice button"));
      expect(shown()).toEqual([]);
    } finally {
      unfollow();
    }
  });

  // The system-audio notice (the device status stays unknown, so no checklist takes its place).
  it.each<[PermissionStatus, string]>([
    ["notDetermined", "request_permission"],
    ["denied", "open_system_settings"],
  ])("with system audio %s, the fix sends %s", async (state, command) => {
    alertStore.setState({ alerts: [alert("a-1", { kind: { kind: "permissionMissing", permission: "systemAudio" }, severity: "error" })] });
    await show();
    await act(() => fake.reply("get_permissions", { microphone: "granted", systemAudio: state }));
    expect(q(".home-notice")?.dataset.notice).toBe("systemAudioPermission");
    await click(q(".home-notice button"));
    const asked = fake.sent().filter((c) => c === "request_permission" || c === "open_system_settings");
    expect(asked).toEqual([command]);
    expect(fake.lastArgs(command as "request_permission")).toEqual({ kind: "systemAudio" });
  });
});

describe("the meeting-audio notice", () => {
  // Silent meeting audio while System Audio reads granted (or is not known yet): the
  // request answers granted at once and shows nothing, yet the button says it opens the
  // settings.
  it.each<[PermissionStatus | null, string[]]>([
    ["granted", ["open_system_settings"]],
    [null, ["request_permission", "open_system_settings"]],
  ])("with system audio %s, Open System Settings sends %j", async (state, commands) => {
    settingsStore.setState({ settings: settings({ onboardingDone: true }) });
    await show();
    await act(async () => {
      if (state !== null) await fake.reply("get_permissions", { microphone: "granted", systemAudio: state });
      const devices = sampleDeviceStatus(settings());
      // Home's own request and the Listen chip's.
      for (const _ of fake.sent().filter((c) => c === "get_device_status")) {
        await fake.reply("get_device_status", { ...devices, meetingAudio: { state: "warning", name: "Zoom", detail: "meetingAudio.silent" } });
      }
    });
    expect(q(".home-notice")?.dataset.notice).toBe("meetingAudio");
    expect(q(".home-notice button")?.textContent).toBe("Open System Settings");
    await click(q(".home-notice button"));
    if (commands[0] === "request_permission") await act(() => fake.reply("request_permission", "granted"));
    await act(settle);
    const asked = fake.sent().filter((c) => c === "request_permission" || c === "open_system_settings");
    expect(asked).toEqual(commands);
    expect(fake.lastArgs("open_system_settings")).toEqual({ kind: "systemAudio" });
  });
});

describe("speak chip", () => {
  it("shows the default hold-to-talk key while a session runs before the settings arrive", async () => {
    settingsStore.setState({ settings: null });
    const live = sessionState({ status: "live", startedAtUnixMs: 1 });
    sessionStore.setState({ state: { ...live, channels: { ...live.channels, speakMode: "pushToTalk" } } });
    await show();
    expect(q('[data-control="speak"]')?.textContent).toContain(`Hold ${formatHotkey("Alt+Space")}`);
  });
});

describe("the meeting's level", () => {
  const levels = (rmsDb: number) => {
    const level = { rmsDb, speaking: true };
    return { them: level, me: level, themTranslated: level, meTranslated: level };
  };

  it("takes the session's levels only while the meter is drawn: while live, not before or while paused", async () => {
    await show();
    await settle();
    expect(fake.listeners("session:levels")).toBe(0);
    await act(async () => sessionStore.setState({ state: sessionState({ status: "live", startedAtUnixMs: 1 }) }));
    await settle();
    expect(fake.listeners("session:levels")).toBe(1);
    await act(async () => fake.emit("session:levels", levels(-20)));
    expect(q(".home-meeting .level-meter")).not.toBeNull();
    await act(async () => sessionStore.setState({ state: sessionState({ status: "paused", startedAtUnixMs: 1 }) }));
    await settle();
    expect(q(".home-meeting .level-meter")).toBeNull();
    expect(fake.listeners("session:levels")).toBe(0);
    // Live again: the meter starts empty, not at the level from before the pause.
    await act(async () => sessionStore.setState({ state: sessionState({ status: "live", startedAtUnixMs: 1 }) }));
    await settle();
    expect(fake.listeners("session:levels")).toBe(1);
    expect(q(".home-meeting .level-meter")).toBeNull();
  });
});

describe("the meeting's level while the window is hidden", () => {
  const pageShown = (state: "visible" | "hidden") => {
    Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  afterEach(() => pageShown("visible"));

  it("lets the levels' feed go while the page is hidden and takes it again when shown", async () => {
    await show();
    await act(async () => sessionStore.setState({ state: sessionState({ status: "live", startedAtUnixMs: 1 }) }));
    await settle();
    expect(fake.listeners("session:levels")).toBe(1);
    // The main window closed to the tray while the meeting goes on: nothing is drawn.
    await act(async () => pageShown("hidden"));
    await settle();
    expect(fake.listeners("session:levels")).toBe(0);
    await act(async () => pageShown("visible"));
    await settle();
    expect(fake.listeners("session:levels")).toBe(1);
  });
});
