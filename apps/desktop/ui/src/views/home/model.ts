// What Home decides without drawing: the proposed meeting app, the setup steps and when
// they replace the meeting row, the language pair, the meeting status line, the main
// button and the one notice under the card.
import type { Alert, DeviceStatus, LanguagePair, MeetingApp, PermissionKind, Permissions, SessionState, Settings, UpdateState } from "../../runtime";

export const meetingAppPollMs = 15_000;
export const devicePollMs = 10_000;
export const statusClockMs = 30_000;
export const followUpLimit = 100;
export const shownFollowUps = 4;

export const isActiveStatus = (state: SessionState | null | undefined) =>
  state?.status === "starting" || state?.status === "live" || state?.status === "paused";

/** The chosen app while it is still listed, else the first in a call, else the first producing audio. */
export function proposedApp(apps: readonly MeetingApp[], chosen: string | null): MeetingApp | null {
  const picked = chosen === null ? undefined : apps.find((a) => a.bundleId === chosen);
  return picked ?? apps.find((a) => a.inCall) ?? apps.find((a) => a.producingAudio) ?? null;
}

export type SetupStepId = "permissions" | "virtualMic";

export interface SetupStep {
  id: SetupStepId;
  done: boolean;
  /** The permissions still missing, in the order they are asked for. */
  missing: PermissionKind[];
  route: string;
}

/** The setup steps, or null until both the permissions and the device status are known. */
export function setupSteps(permissions: Permissions | null, devices: DeviceStatus | null, applies: (kind: PermissionKind) => boolean): SetupStep[] | null {
  if (permissions === null || devices === null) return null;
  const missing = (["systemAudio", "microphone"] as const).filter((k) => applies(k) && permissions[k] !== "granted");
  return [
    { id: "permissions", done: missing.length === 0, missing, route: "/onboarding?step=permissions" },
    { id: "virtualMic", done: devices.virtualMic.detail !== "virtualMic.notInstalled", missing: [], route: "/onboarding?step=device" },
  ];
}

/** Whether the checklist replaces the meeting row; after onboarding only missing permissions bring it back. */
export function showsChecklist(active: boolean, settings: Settings | null, steps: readonly SetupStep[] | null): boolean {
  if (active || settings === null || steps === null || steps.every((s) => s.done)) return false;
  return !settings.onboardingDone || steps.some((s) => s.id === "permissions" && !s.done);
}

/** The pair after choosing `language` for one side: the pair never holds one language twice. */
export function chooseLanguage(pair: LanguagePair, side: keyof LanguagePair, language: LanguagePair["mine"]): LanguagePair {
  const other = side === "mine" ? "theirs" : "mine";
  const next = { ...pair, [side]: language };
  if (pair[other] === language) next[other] = pair[side];
  return next;
}

export type AppStatusLine =
  | { key: "home.meeting.notInCall" | "home.meeting.playing" | "home.meeting.inCallNoTime" | "home.meeting.inCallJustNow"; otherTabs: boolean }
  | { key: "home.meeting.inCall"; minutes: number; otherTabs: boolean };

/** The status line of the proposed app outside a session. */
export function appStatusLine(app: MeetingApp, now: number, browser: boolean): AppStatusLine {
  const otherTabs = browser;
  if (!app.inCall) return { key: app.producingAudio ? "home.meeting.playing" : "home.meeting.notInCall", otherTabs };
  if (app.callStartedAtUnixMs === null) return { key: "home.meeting.inCallNoTime", otherTabs };
  const minutes = Math.floor((now - app.callStartedAtUnixMs) / 60_000);
  return minutes < 1 ? { key: "home.meeting.inCallJustNow", otherTabs } : { key: "home.meeting.inCall", minutes, otherTabs };
}

export type MainButton = { kind: "setup" } | { kind: "backToLive" } | { kind: "update" } | { kind: "start"; disabled: boolean };

export function mainButton(checklist: boolean, session: SessionState | null, mandatoryUpdate: boolean, starting: boolean, settingsKnown: boolean): MainButton {
  if (checklist) return { kind: "setup" };
  if (isActiveStatus(session)) return { kind: "backToLive" };
  if (mandatoryUpdate) return { kind: "update" };
  return { kind: "start", disabled: starting || !settingsKnown || session?.status === "stopping" };
}

export type NoticeId =
  | "systemAudioPermission"
  | "meetingAudio"
  | "microphonePermission"
  | "microphoneMissing"
  | "virtualMicNotInstalled"
  | "virtualMicNotSelected"
  | "echoRisk";

export type NoticeFix = { kind: "permission"; permission: PermissionKind } | { kind: "route"; route: string } | null;

export type HomeNotice =
  | { kind: "update"; version: string }
  | { kind: "startFailed"; message: string }
  | { kind: "problem"; id: NoticeId; params: Record<string, string>; fix: NoticeFix };

export interface NoticeInputs {
  active: boolean;
  checklist: boolean;
  update: UpdateState | null;
  mandatoryUpdate: boolean;
  startError: string | null;
  alerts: readonly Alert[];
  devices: DeviceStatus | null;
  channels: { speakMode: string; listen: boolean };
  /** The name of the meeting app shown, or null. */
  appName: string | null;
  /** The output's name when known. */
  outputName: string | null;
  speakersText: string;
  systemAudioApplies: boolean;
}

const alertOf = (alerts: readonly Alert[], kind: string, permission?: PermissionKind) =>
  alerts.find((a) => a.kind.kind === kind && (permission === undefined || ("permission" in a.kind && a.kind.permission === permission)));

/** The one notice under the card: the first that applies, or null. */
export function homeNotice(n: NoticeInputs): HomeNotice | null {
  if (n.mandatoryUpdate && !n.active && !n.checklist) return { kind: "update", version: n.update?.available?.version ?? "" };
  // Notices about starting wait while a session runs.
  if (n.startError !== null && !n.active) return { kind: "startFailed", message: n.startError };
  if (n.checklist) return null;
  const detail = (entry: keyof DeviceStatus) => n.devices?.[entry].detail ?? null;
  const speaking = n.channels.speakMode !== "off";
  const problem = (id: NoticeId, fix: NoticeFix, params: Record<string, string> = {}): HomeNotice => ({ kind: "problem", id, params, fix });
  if (alertOf(n.alerts, "permissionMissing", "systemAudio") !== undefined) {
    return problem("systemAudioPermission", { kind: "permission", permission: "systemAudio" });
  }
  if (detail("meetingAudio") === "meetingAudio.silent") {
    return problem("meetingAudio", n.systemAudioApplies ? { kind: "permission", permission: "systemAudio" } : null, {
      app: n.devices?.meetingAudio.name ?? n.appName ?? "",
    });
  }
  if (speaking && (alertOf(n.alerts, "permissionMissing", "microphone") !== undefined || detail("microphone") === "microphone.permissionDenied")) {
    return problem("microphonePermission", { kind: "permission", permission: "microphone" });
  }
  if (speaking && detail("microphone") === "microphone.missing") return problem("microphoneMissing", null);
  if (speaking && (alertOf(n.alerts, "driverNotInstalled") !== undefined || detail("virtualMic") === "virtualMic.notInstalled")) {
    return problem("virtualMicNotInstalled", { kind: "route", route: "/onboarding?step=device" });
  }
  const notSelected = alertOf(n.alerts, "virtualMicNotSelected");
  if (speaking && (notSelected !== undefined || detail("virtualMic") === "virtualMic.notSelected")) {
    const alertApp = notSelected !== undefined && "appName" in notSelected.kind ? notSelected.kind.appName : null;
    return problem("virtualMicNotSelected", { kind: "route", route: "/onboarding?step=connect" }, {
      app: alertApp ?? n.devices?.virtualMic.name ?? n.appName ?? "",
    });
  }
  if (n.channels.listen && detail("output") === "output.speakersEchoRisk") {
    return problem("echoRisk", null, { device: n.outputName ?? n.speakersText });
  }
  return null;
}

/** The follow-up count as shown: "99+" above 99. */
export const followUpCount = (n: number) => (n > 99 ? "99+" : String(n));

/** Interface languages whose notice parts are joined without a space. */
export const joinsWithoutSpace = (uiLocale: string) => /^(zh|ja)\b/.test(uiLocale);
