// The recorder of the session's system lines: which changes add which lines, when a new
// list starts, and how lines are stamped.
import { beforeEach, describe, expect, it } from "vitest";
import { sessionState } from "../../../tests/fixtures";
import type { ChannelState, SessionState } from "../../runtime";
import { sessionStore } from "../../state";
import { recordSessionChange, resetSystemLines, startSystemLineRecorder, stopSystemLineRecorder, systemEvents, systemLineStore } from "./systemLines";

const start = 1_000_000;
const at = (change: Partial<SessionState> = {}, channels: Partial<ChannelState> = {}): SessionState => {
  const base = sessionState({ status: "live", startedAtUnixMs: start, ...change });
  return { ...base, channels: { ...base.channels, ...channels } };
};
const lines = () => systemLineStore.getState().lines;

beforeEach(() => {
  stopSystemLineRecorder();
  resetSystemLines();
});

describe("events of a change", () => {
  it.each<[string, SessionState, SessionState, unknown[]]>([
    ["live to paused", at(), at({ status: "paused" }), [{ kind: "paused" }]],
    ["paused to live", at({ status: "paused" }), at(), [{ kind: "resumed" }]],
    ["starting to live adds nothing", at({ status: "starting" }), at(), []],
    ["speak mode", at(), at({}, { speakMode: "off" }), [{ kind: "speakMode", mode: "off" }]],
    ["listen", at(), at({}, { listen: false }), [{ kind: "listen", on: false }]],
    ["their language", at(), at({ languages: { mine: "zh", theirs: "ja" } }), [{ kind: "languages", languages: { mine: "zh", theirs: "ja" } }]],
    ["volume and mute add nothing", at(), at({}, { originalVolumePercent: 70, micMuted: true }), []],
    [
      "several at once, in a fixed order",
      at({ status: "paused" }),
      at({ languages: { mine: "en", theirs: "zh" } }, { speakMode: "continuous", listen: false }),
      [
        { kind: "resumed" },
        { kind: "speakMode", mode: "continuous" },
        { kind: "listen", on: false },
        { kind: "languages", languages: { mine: "en", theirs: "zh" } },
      ],
    ],
  ])("%s", (_name, before, after, expected) => {
    expect(systemEvents(before, after)).toEqual(expected);
  });
});

describe("recording", () => {
  it("stamps each line with the time since the start, never negative", () => {
    recordSessionChange(at(), at({ status: "paused" }), start + 65_000);
    recordSessionChange(at({ status: "paused" }), at(), start - 5);
    expect(lines().map((l) => [l.event.kind, l.atMs])).toEqual([
      ["paused", 65_000],
      ["resumed", 0],
    ]);
    expect(lines().every((l) => /^sys-\d+$/.test(l.id))).toBe(true);
    expect(new Set(lines().map((l) => l.id)).size).toBe(2);
  });

  it.each<[string, SessionState | null, SessionState]>([
    ["no previous state", null, at({ status: "paused" })],
    ["an unknown start", at({ startedAtUnixMs: null }), at({ status: "paused", startedAtUnixMs: null })],
    ["a previous state of another start", at({ startedAtUnixMs: start - 1 }), at({ status: "paused" })],
  ])("adds nothing with %s", (_name, before, after) => {
    recordSessionChange(before, after, start + 10);
    expect(lines()).toEqual([]);
  });

  it("a new start time begins an empty list; the end of a session keeps its lines", () => {
    recordSessionChange(at(), at({ status: "paused" }), start + 1);
    recordSessionChange(at({ status: "paused" }), at({ status: "idle", startedAtUnixMs: null }), start + 2);
    expect(lines()).toHaveLength(1);
    recordSessionChange(at({ status: "idle", startedAtUnixMs: null }), at({ startedAtUnixMs: start + 100 }), start + 100);
    expect(systemLineStore.getState()).toEqual({ startedAtUnixMs: start + 100, lines: [] });
  });

  it("a start after the end of a session keeps the last one's lines until the new one has started", () => {
    recordSessionChange(at(), at({ status: "paused" }), start + 1);
    const ended = at({ status: "idle", startedAtUnixMs: null });
    recordSessionChange(at({ status: "paused" }), ended, start + 2);
    const waiting = at({ status: "starting", startedAtUnixMs: null });
    recordSessionChange(ended, waiting, start + 3);
    expect(lines()).toHaveLength(1);
    recordSessionChange(waiting, at({ startedAtUnixMs: start + 100 }), start + 100);
    expect(systemLineStore.getState()).toEqual({ startedAtUnixMs: start + 100, lines: [] });
  });

  it("follows the session store: paused and resumed twice gives four lines in order", () => {
    sessionStore.setState({ state: at() });
    startSystemLineRecorder();
    startSystemLineRecorder();
    for (const status of ["paused", "live", "paused", "live"] as const) sessionStore.setState({ state: at({ status }) });
    // A change of the lines alone is no change of the state.
    sessionStore.setState({ segments: [] });
    expect(lines().map((l) => l.event.kind)).toEqual(["paused", "resumed", "paused", "resumed"]);
    sessionStore.setState({ state: at({ startedAtUnixMs: start + 5000 }) });
    expect(lines()).toEqual([]);
  });
});
