// The meeting-app catalogue and the names drawn from it.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { meetingApp as app } from "../../../tests/fixtures";
import type { MeetingApp } from "../../runtime";

vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos" }));

const { loadLocale, setLocale } = await import("../../i18n");
const M = await import("./meetingApps");

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

describe("catalogue", () => {
  it("supports 17 apps on macOS and leaves out FaceTime and Safari on Windows", () => {
    expect(M.supportedMeetingApps("macos")).toHaveLength(17);
    const onWindows = M.supportedMeetingApps("windows");
    expect(onWindows).toHaveLength(15);
    expect(onWindows).not.toContain("facetime");
    expect(onWindows).not.toContain("safari");
  });

  it.each<[string, string | null]>([
    ["com.microsoft.teams2", "teams"],
    ["com.microsoft.teams", "teams"],
    ["WhatsApp", "whatsapp"],
    ["us.zoom.xos", "zoom"],
    ["US.ZOOM.XOS", null],
    ["constructor", null],
    ["org.example.call", null],
  ])("%s is %j", (bundleId, key) => {
    expect(M.meetingAppKey(bundleId)).toBe(key);
  });
});

describe("names", () => {
  it.each<[string, MeetingApp, string, string]>([
    ["a known app shows its label", app("us.zoom.xos", { name: "zoom.us" }), "Zoom", "Zoom meeting"],
    ["a label ending in Meeting stays as it is", app("com.tencent.meeting", { name: "腾讯会议" }), "Tencent Meeting", "Tencent Meeting"],
    ["an unknown app keeps its own name", app("org.example.call", { name: "Jitsi" }), "Jitsi", "Jitsi meeting"],
    ["an unknown name ending in meeting, any case", app("org.example.x", { name: "Team MEETING" }), "Team MEETING", "Team MEETING"],
    ["an unknown name ending in 会议", app("org.example.y", { name: "飞书会议" }), "飞书会议", "飞书会议"],
    ["a known browser", app("com.google.Chrome", { name: "Google Chrome" }), "Google Chrome", "Google Chrome web meeting"],
    ["a browser the system marks", app("org.example.browser", { name: "Vivaldi", isBrowser: true }), "Vivaldi", "Vivaldi web meeting"],
  ])("%s", (_name, meetingApp, name, title) => {
    expect(M.meetingAppName(meetingApp)).toBe(name);
    expect(M.meetingTitle(meetingApp)).toBe(title);
  });
});

describe("auto-pick", () => {
  it.each<[string, MeetingApp[], string | null]>([
    ["the first in a call wins over earlier audio", [app("a", { producingAudio: true }), app("b", { inCall: true }), app("c", { inCall: true })], "b"],
    ["else the first producing audio", [app("a"), app("b", { producingAudio: true }), app("c", { producingAudio: true })], "b"],
    ["else none", [app("a"), app("b")], null],
    ["none from an empty list", [], null],
  ])("%s", (_name, apps, picked) => {
    expect(M.autoPickMeetingApp(apps)?.bundleId ?? null).toBe(picked);
  });
});
