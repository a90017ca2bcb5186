// Alert texts, icons, tones and buttons.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { alert } from "../../../tests/fixtures";
import type { AlertActionWord, AlertKind } from "../../runtime";

const windows = vi.hoisted(() => ({ on: false }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => windows.on }));

const { loadLocale, setLocale } = await import("../../i18n");
const P = await import("./presentation");

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  windows.on = false;
});

const of = (kind: AlertKind, actions: AlertActionWord[] = ["dismiss"]) =>
  alert(kind.kind, { kind, actions: actions.map((id, i) => ({ id, primary: i === 0 })) });

describe("presentation", () => {
  it.each<[string, AlertKind, Partial<ReturnType<typeof P.presentAlert>>]>([
    ["screen sharing", { kind: "screenShareStarted" }, { title: "You are sharing your screen", icon: "monitor", tone: "neutral", critical: false }],
    [
      "a meeting app without a name",
      { kind: "virtualMicNotSelected", appName: "" },
      { title: "They can’t hear your translated voice yet", body: "your meeting app’s microphone isn’t set to Orvandelle Mic, so they hear your original voice.", icon: "mic", tone: "warning" },
    ],
    [
      "the wrong speaker names the feed",
      { kind: "virtualMicFeedSelected", appName: "Zoom" },
      { title: "Zoom is using the wrong speaker", icon: "headphones", tone: "warning" },
    ],
    ["system audio permission", { kind: "permissionMissing", permission: "systemAudio" }, { title: "No meeting audio", icon: "headphones" }],
    ["microphone permission", { kind: "permissionMissing", permission: "microphone" }, { title: "Microphone unavailable", icon: "mic" }],
    ["the user speaking fast", { kind: "speakingTooFast", stream: "me", lagMs: 5240 }, { title: "You’re speaking a bit fast", meta: "5.2 s", icon: "mic", tone: "warning" }],
    ["the others speaking fast", { kind: "speakingTooFast", stream: "them", lagMs: 5200 }, { title: "The other side is speaking fast", meta: "5.2 s", icon: "headphones", tone: "neutral" }],
    ["echo", { kind: "echoDetected" }, { icon: "mic", tone: "neutral", holdToTalkHint: true }],
    [
      "an unsupported language for the user",
      { kind: "providerFailed", provider: "gemini", stream: "me", code: "provider.unsupported" },
      { title: "Speak does not support this language", body: "The stock voices of Gemini speak only Chinese and English. Turn on “Use my voice” in Settings, or set up Qwen. Subtitles continue.", icon: "mic", tone: "warning" },
    ],
    [
      "a provider failure with a known reason",
      { kind: "providerFailed", provider: "openai", stream: "them", code: "provider.network" },
      { title: "Listen is temporarily unavailable", icon: "warning", tone: "error" },
    ],
    ["no provider", { kind: "providerNotConfigured" }, { icon: "key", tone: "error" }],
    ["signed out mid-session", { kind: "translationStopped", code: "account.signed_out" }, { title: "Translation stopped: you're signed out", icon: "key", tone: "error", critical: true }],
    ["update required mid-session", { kind: "translationStopped", code: "app.update_required" }, { title: "Update to the latest version to keep translating", icon: "warning", critical: true }],
    ["the engine's word for a sign-out", { kind: "sessionStopped", code: "account.signed_out" }, { title: "Translation stopped: you're signed out", icon: "key", tone: "error", critical: true }],
    ["no minutes left", { kind: "sessionStopped", code: "translation.unavailable", reason: "outOfMinutes" }, { title: "Translation stopped: no minutes left", tone: "error", critical: true }],
    ["closed by the server", { kind: "sessionStopped", code: "translation.unavailable", reason: "endedByServer" }, { title: "Translation stopped by the account service", tone: "error" }],
    ["the connection lost", { kind: "sessionStopped", code: "translation.unavailable", reason: "connectionLost" }, { title: "Translation stopped: the connection was lost", tone: "error" }],
    ["meeting capture", { kind: "meetingCaptureFailed", appName: "Teams" }, { title: "Can't hear Teams", icon: "headphones", tone: "error" }],
  ])("%s", (_name, kind, expected) => {
    expect(P.presentAlert(of(kind))).toMatchObject(expected);
  });

  it("fills the reason of a failure from the error texts, the generic one for an unknown code", async () => {
    const en = (await import("../../i18n/locales/en.json")).default as { errors: Record<string, unknown> };
    const network = (en.errors.provider as Record<string, string>).network;
    expect(P.presentAlert(of({ kind: "providerFailed", provider: "openai", stream: "them", code: "provider.network" })).body).toBe(
      `OpenAI failed: ${network} Subtitles continue.`,
    );
    expect(P.presentAlert(of({ kind: "audioDeviceFailed", code: "audio.exploded" })).body).toContain(en.errors.internal as string);
  });

  it("an alert kind the page does not know is still shown, with the generic text", () => {
    const unknown = alert("x", { kind: { kind: "futureKind" } as unknown as AlertKind, severity: "error" });
    expect(P.presentAlert(unknown)).toMatchObject({ title: "Something went wrong. Please try again.", body: "", icon: "warning", tone: "error", critical: false });
  });

  it("names the microphone only where the caller knows it", () => {
    const notFed = of({ kind: "virtualMicNotFed", appName: "Zoom" }, ["useRealMicrophone", "dismiss"]);
    const named = P.presentAlert(notFed, "Studio Mic");
    expect(named).toMatchObject({ critical: true, icon: "micOff", tone: "error", footnote: "With Studio Mic, the others hear your original voice." });
    expect(named.actions).toEqual([
      { id: "useRealMicrophone", primary: true, label: "Use Studio Mic" },
      { id: "dismiss", primary: false, label: "Got it" },
    ]);
    const generic = P.presentAlert(notFed);
    expect(generic.footnote).toBe("With your real microphone, the others hear your original voice.");
    expect(generic.actions[0]?.label).toBe("Use my real microphone");
  });
});

describe("action labels", () => {
  it.each<[string, AlertKind["kind"], AlertActionWord, boolean, string]>([
    ["the kind's own wording", "echoDetected", "dismiss", false, "OK"],
    ["the kind's own wording for the guide", "driverNotInstalled", "showSetupGuide", false, "How to install"],
    ["the common wording", "screenShareStarted", "keepOverlayVisible", false, "Keep showing"],
    ["the Windows wording on Windows", "permissionMissing", "openSystemSettings", true, "Open Windows Settings"],
    ["the macOS wording elsewhere", "permissionMissing", "openSystemSettings", false, "Open System Settings"],
    ["a stopped session is tried again", "sessionStopped", "restartTranslation", false, "Try again"],
    ["a session out of minutes leads to the account", "sessionStopped", "openAccount", false, "Open account"],
  ])("%s", (_name, kind, action, onWindows, label) => {
    windows.on = onWindows;
    expect(P.actionLabel(kind, action)).toBe(label);
  });

  it("an action without any wording reads as dismiss", () => {
    expect(P.actionLabel("echoDetected", "unknownAction" as AlertActionWord)).toBe("Got it");
  });
});

describe("which alerts show where", () => {
  const critical = (id: string) => alert(id, { kind: { kind: "translationStopped", code: "app.update_required" } });
  const plain = (id: string) => alert(id);

  it("the dialog takes the oldest critical alert; cards the newest two others, newest first", () => {
    const alerts = [plain("a"), critical("c1"), plain("b"), critical("c2"), plain("c")];
    expect(P.firstCriticalAlert(alerts)?.id).toBe("c1");
    expect(P.cornerAlerts(alerts).map((a) => a.id)).toEqual(["c", "b"]);
    expect(P.firstCriticalAlert([plain("a")])).toBeNull();
  });
});
