// The channel actions: what each sends, and the debounced volume.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionState, settings } from "../../../tests/fixtures";
import type { ChannelState, SessionStatus, SpeakMode } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore, sessionStore, settingsStore } = await import("../../state");
const A = await import("./channelActions");
const { settle } = await import("../../../tests/fake-runtime");

beforeAll(() => loadLocale("en"));

function live(channels: Partial<ChannelState> = {}, status: SessionStatus = "live") {
  const state = sessionState({ status });
  sessionStore.setState({ state: { ...state, channels: { ...state.channels, ...channels } } });
}

beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  settingsStore.setState({ settings: settings() });
  vi.spyOn(console, "error").mockImplementation(() => {});
  live();
});
afterEach(() => {
  vi.useRealTimers();
});

const request = () => fake.lastArgs("set_channel")?.request;
const keep = { subtitles: null, listen: null, speakMode: null };

describe("channel toggles", () => {
  it.each<[string, Partial<ChannelState>, () => Promise<void>, object]>([
    ["Listen on", { listen: false }, A.toggleListen, { ...keep, listen: true }],
    ["Listen off", { listen: true }, A.toggleListen, { ...keep, listen: false }],
    ["mute", { micMuted: false }, A.toggleMute, { ...keep, micMuted: true }],
    ["unmute", { micMuted: true }, A.toggleMute, { ...keep, micMuted: false }],
    ["Speak off", { speakMode: "continuous" }, A.toggleSpeak, { ...keep, speakMode: "off" }],
    ["Speak off from hold to talk", { speakMode: "pushToTalk" }, A.toggleSpeak, { ...keep, speakMode: "off" }],
    ["subtitles off", {}, () => A.setSubtitles(false), { ...keep, subtitles: false }],
    ["a chosen speak mode", {}, () => A.setSpeakMode("continuous"), { ...keep, speakMode: "continuous" }],
  ])("%s", async (_name, channels, action, sent) => {
    live(channels);
    const done = action();
    await settle();
    expect(request()).toEqual(sent);
    await fake.reply("set_channel", null);
    await done;
    expect(alertStore.getState().notices).toEqual([]);
  });

  it.each<[SpeakMode, SpeakMode]>([
    ["off", "pushToTalk"],
    ["pushToTalk", "pushToTalk"],
    ["continuous", "continuous"],
  ])("Speak turned on with the default mode %s uses %s", async (defaultMode, sent) => {
    const s = settings();
    settingsStore.setState({ settings: { ...s, defaultChannels: { ...s.defaultChannels, speakMode: defaultMode } } });
    live({ speakMode: "off" });
    void A.toggleSpeak();
    await settle();
    expect(request()).toEqual({ ...keep, speakMode: sent });
  });

  it.each<[SessionStatus, string]>([
    ["paused", "resume_session"],
    ["live", "pause_session"],
  ])("pause toggle while %s sends %s", async (status, command) => {
    live({}, status);
    void A.togglePause();
    await settle();
    expect(fake.sent()).toEqual([command]);
  });

  it("a failure shows one error notice", async () => {
    const done = A.endSession();
    await settle();
    expect(fake.sent()).toEqual(["stop_session"]);
    await fake.fail("stop_session", { code: "store.io", message: "x" });
    await done;
    expect(alertStore.getState().notices.map((n) => [n.tone, n.text])).toEqual([["error", "Reading or writing local data failed."]]);
  });
});

describe("original volume", () => {
  const volume = () => sessionStore.getState().state?.channels.originalVolumePercent;
  const sentVolumes = () => fake.sent().filter((c) => c === "set_original_volume").length;

  it("five quick moves send the last value once, 120 ms after the last", async () => {
    vi.useFakeTimers();
    for (const [i, v] of [10, 20, 30, 40, 55.6].entries()) {
      if (i > 0) vi.advanceTimersByTime(25);
      A.setOriginalVolume(v);
      expect(volume()).toBe(v);
    }
    vi.advanceTimersByTime(A.volumeDebounceMs - 1);
    await vi.advanceTimersByTimeAsync(0);
    expect(sentVolumes()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sentVolumes()).toBe(1);
    expect(fake.lastArgs("set_original_volume")).toEqual({ percent: 56 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(sentVolumes()).toBe(1);
  });

  it("moves further apart than 120 ms are each sent", async () => {
    vi.useFakeTimers();
    A.setOriginalVolume(10);
    await vi.advanceTimersByTimeAsync(120);
    A.setOriginalVolume(130);
    await vi.advanceTimersByTimeAsync(120);
    expect(fake.sent()).toEqual(["set_original_volume", "set_original_volume"]);
    expect(fake.lastArgs("set_original_volume")).toEqual({ percent: 100 });
  });

  it("the pending send outlives a change of the session state", async () => {
    vi.useFakeTimers();
    A.setOriginalVolume(42);
    live({ originalVolumePercent: 5 });
    await vi.advanceTimersByTimeAsync(120);
    expect(fake.lastArgs("set_original_volume")).toEqual({ percent: 42 });
  });
});
