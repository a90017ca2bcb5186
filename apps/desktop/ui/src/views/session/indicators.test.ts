// Channel lights and the delay readout.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChannelState, LanguagePair, SessionStatus, SpeakMode } from "../../runtime";

vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { channelLights, latencyView } = await import("./indicators");

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const channels = (listen: boolean, speakMode: SpeakMode, pushToTalkPressed = false): ChannelState => ({
  subtitles: true,
  listen,
  speakMode,
  pushToTalkPressed,
  originalVolumePercent: 20,
  micMuted: false,
});
const spoken: LanguagePair = { mine: "en", theirs: "zh" };

describe("channel lights", () => {
  it.each<[string, ChannelState, SessionStatus, LanguagePair | null, string, string, boolean]>([
    ["listen and continuous speak", channels(true, "continuous"), "live", spoken, "on", "on", true],
    ["all off", channels(false, "off"), "live", spoken, "off", "off", true],
    ["listen for a language without speech", channels(true, "off"), "live", { mine: "uk", theirs: "zh" }, "off", "off", true],
    ["speak into a language without speech", channels(false, "continuous"), "live", { mine: "en", theirs: "yue" }, "off", "off", true],
    ["hold to talk, not held", channels(false, "pushToTalk"), "live", spoken, "off", "armed", true],
    ["hold to talk, held while live", channels(false, "pushToTalk", true), "live", spoken, "off", "on", true],
    ["hold to talk, held while paused", channels(false, "pushToTalk", true), "paused", spoken, "off", "armed", false],
    ["without languages the channels count as set", channels(true, "continuous"), "starting", null, "on", "on", false],
  ])("%s", (_name, state, status, languages, listen, speak, running) => {
    expect(channelLights(state, status, languages)).toEqual({ listen, speak, running });
  });
});

describe("latency", () => {
  it.each<[number | null, string | null, number, boolean]>([
    [null, null, 0, false],
    [0, "Delay 0.0 s", 4, false],
    [1499, "Delay 1.5 s", 4, false],
    [1500, "Delay 1.5 s", 3, false],
    [2345, "Delay 2.3 s", 3, false],
    [2999, "Delay 3.0 s", 3, false],
    [3000, "Delay 3.0 s", 2, false],
    [5999, "Delay 6.0 s", 2, false],
    [6000, "Delay 6.0 s", 1, true],
  ])("%j ms", (lagMs, text, bars, degraded) => {
    const view = latencyView(lagMs);
    if (text === null) expect(view).toBeNull();
    else expect(view).toEqual({ text, bars, degraded });
  });
});
