import { describe, expect, test } from "vitest";
import { meetingApp } from "../../../tests/fixtures";
import type { Alert, DeviceStatus, Permissions, SessionState, Settings } from "../../runtime";
import { appStatusLine, chooseLanguage, followUpCount, homeNotice, mainButton, proposedApp, setupSteps, showsChecklist, type NoticeInputs } from "./model";

const app = meetingApp;

const entry = (detail: string | null = null, name: string | null = null) => ({ state: "ok" as const, name, detail });
const devices = (change: Partial<Record<keyof DeviceStatus, string | null>> = {}): DeviceStatus => ({
  microphone: entry(change.microphone),
  output: entry(change.output, "MacBook Speakers"),
  meetingAudio: entry(change.meetingAudio),
  virtualMic: entry(change.virtualMic),
});
const granted: Permissions = { microphone: "granted", systemAudio: "granted" };
const always = () => true;
const settings = (onboardingDone: boolean) => ({ onboardingDone }) as Settings;
const alert = (kind: Alert["kind"]): Alert => ({ id: kind.kind, kind, severity: "warning", actions: [], raisedAtUnixMs: 0 });

describe("home decisions", () => {
  test("the app in a call is proposed, and a chosen app stays until it disappears", () => {
    const playing = app("music", { producingAudio: true });
    const calling = app("zoom", { inCall: true });
    expect(proposedApp([playing, calling], null)).toBe(calling);
    expect(proposedApp([playing, calling], "music")).toBe(playing);
    expect(proposedApp([calling], "music")).toBe(calling);
    expect(proposedApp([app("idle")], null)).toBeNull();
  });

  test("setup steps and when the checklist shows", () => {
    expect(setupSteps(null, devices(), always)).toBeNull();
    const denied = setupSteps({ microphone: "granted", systemAudio: "denied" }, devices(), always)!;
    expect(denied.map((s) => [s.id, s.done, s.missing])).toEqual([
      ["permissions", false, ["systemAudio"]],
      ["virtualMic", true, []],
    ]);
    // After onboarding, system audio denied brings the checklist back with one step...
    expect(showsChecklist(false, settings(true), denied)).toBe(true);
    // ...but a missing virtual microphone alone does not.
    const noMic = setupSteps(granted, devices({ virtualMic: "virtualMic.notInstalled" }), always)!;
    expect(showsChecklist(false, settings(true), noMic)).toBe(false);
    expect(showsChecklist(false, settings(false), noMic)).toBe(true);
    expect(showsChecklist(true, settings(false), noMic)).toBe(false);
    // System audio does not count where it does not apply.
    const windows = setupSteps({ microphone: "granted", systemAudio: "unknown" }, devices(), (k) => k === "microphone")!;
    expect(windows[0]?.done).toBe(true);
  });

  test("choosing a side's language the other side has swaps them", () => {
    expect(chooseLanguage({ mine: "zh", theirs: "en" }, "theirs", "zh")).toEqual({ mine: "en", theirs: "zh" });
    expect(chooseLanguage({ mine: "zh", theirs: "en" }, "mine", "ja")).toEqual({ mine: "ja", theirs: "en" });
  });

  test.each([
    ["not in a call", {}, "home.meeting.notInCall"],
    ["playing", { producingAudio: true }, "home.meeting.playing"],
    ["in a call, no start", { inCall: true }, "home.meeting.inCallNoTime"],
    ["just joined", { inCall: true, callStartedAtUnixMs: 100_000 - 59_000 }, "home.meeting.inCallJustNow"],
    ["for minutes", { inCall: true, callStartedAtUnixMs: 100_000 - 12 * 60_000 - 5 }, "home.meeting.inCall"],
  ])("status line: %s", (_, change, key) => {
    expect(appStatusLine(app("x", change), 100_000, false).key).toBe(key);
  });

  test("the main button: checklist, then back to live, then update, then start", () => {
    const live = { status: "live" } as SessionState;
    expect(mainButton(true, live, true, false, true).kind).toBe("setup");
    expect(mainButton(false, live, true, false, true).kind).toBe("backToLive");
    expect(mainButton(false, null, true, false, true).kind).toBe("update");
    expect(mainButton(false, { status: "stopping" } as SessionState, false, false, true)).toEqual({ kind: "start", disabled: true });
    expect(mainButton(false, null, false, false, false)).toEqual({ kind: "start", disabled: true });
    expect(mainButton(false, null, false, false, true)).toEqual({ kind: "start", disabled: false });
    expect(followUpCount(100)).toBe("99+");
    expect(followUpCount(99)).toBe("99");
  });
});

describe("home notice", () => {
  const base: NoticeInputs = {
    active: false,
    checklist: false,
    update: null,
    mandatoryUpdate: false,
    startError: null,
    alerts: [],
    devices: devices(),
    channels: { speakMode: "continuous", listen: true },
    appName: "Zoom",
    outputName: null,
    speakersText: "Speakers",
    systemAudioApplies: true,
  };
  const idOf = (change: Partial<NoticeInputs>) => {
    const n = homeNotice({ ...base, ...change });
    return n === null ? null : n.kind === "problem" ? n.id : n.kind;
  };

  test.each<[string, Partial<NoticeInputs>, string | null]>([
    ["nothing wrong", {}, null],
    ["mandatory update", { mandatoryUpdate: true, startError: "x" }, "update"],
    ["update hidden during a session", { mandatoryUpdate: true, active: true }, null],
    ["update hidden under the checklist", { mandatoryUpdate: true, checklist: true }, null],
    ["start failed", { startError: "boom" }, "startFailed"],
    ["start failed hidden during a session", { startError: "boom", active: true }, null],
    ["a problem still shows during a session", { startError: "boom", active: true, devices: devices({ microphone: "microphone.missing" }) }, "microphoneMissing"],
    ["checklist hides problems", { checklist: true, devices: devices({ microphone: "microphone.missing" }) }, null],
    ["system audio alert first", { alerts: [alert({ kind: "permissionMissing", permission: "systemAudio" })], devices: devices({ meetingAudio: "meetingAudio.silent" }) }, "systemAudioPermission"],
    ["silent meeting", { devices: devices({ meetingAudio: "meetingAudio.silent", microphone: "microphone.missing" }) }, "meetingAudio"],
    ["microphone alert", { alerts: [alert({ kind: "permissionMissing", permission: "microphone" })] }, "microphonePermission"],
    ["microphone denied", { devices: devices({ microphone: "microphone.permissionDenied" }) }, "microphonePermission"],
    ["microphone missing", { devices: devices({ microphone: "microphone.missing", virtualMic: "virtualMic.notInstalled" }) }, "microphoneMissing"],
    ["speak off hides microphone notices", { channels: { speakMode: "off", listen: false }, devices: devices({ microphone: "microphone.missing", virtualMic: "virtualMic.notInstalled" }) }, null],
    ["driver alert", { alerts: [alert({ kind: "driverNotInstalled" })] }, "virtualMicNotInstalled"],
    ["virtual mic not selected", { devices: devices({ virtualMic: "virtualMic.notSelected" }) }, "virtualMicNotSelected"],
    ["echo needs listen on", { devices: devices({ output: "output.speakersEchoRisk" }) }, "echoRisk"],
    ["no echo with listen off", { channels: { speakMode: "continuous", listen: false }, devices: devices({ output: "output.speakersEchoRisk" }) }, null],
  ])("%s", (_, change, id) => {
    expect(idOf(change)).toBe(id);
  });

  test("notice parameters and fixes", () => {
    const selected = homeNotice({ ...base, alerts: [alert({ kind: "virtualMicNotSelected", appName: "Teams" })] });
    expect(selected).toMatchObject({ params: { app: "Teams" }, fix: { kind: "route", route: "/onboarding?step=connect" } });
    const silent = homeNotice({ ...base, devices: devices({ meetingAudio: "meetingAudio.silent" }), systemAudioApplies: false });
    expect(silent).toMatchObject({ params: { app: "Zoom" }, fix: null });
    const echo = homeNotice({ ...base, devices: devices({ output: "output.speakersEchoRisk" }) });
    expect(echo).toMatchObject({ params: { device: "Speakers" } });
    const update = homeNotice({ ...base, mandatoryUpdate: true, update: { available: { version: "0.2.0" } } as NoticeInputs["update"] });
    expect(update).toEqual({ kind: "update", version: "0.2.0" });
  });
});
