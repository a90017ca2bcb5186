// Sample data of the browser preview: what the simulated application starts with.
import { productVersion } from "../runtime/version";
import type {
  AccountState,
  AlertActionWord,
  AlertKind,
  AlertKindWord,
  DeviceStatus,
  DriverStatus,
  GlossaryHit,
  GlossaryTerm,
  MeetingApp,
  OutputDevice,
  ProviderCredentialStatus,
  ProviderStatus,
  Segment,
  SessionMetrics,
  SessionState,
  Settings,
  Severity,
  StreamMetrics,
  UpdateState,
} from "../runtime/records";
import { defaultHotkeys } from "../model/hotkeys";
import type { MockOptions } from "./options";

export { defaultHotkeys };

export function sampleSettings(options: MockOptions): Settings {
  return {
    languages: { mine: "zh", theirs: "en" },
    defaultChannels: {
      subtitles: true,
      listen: true,
      speakMode: "pushToTalk",
      pushToTalkPressed: false,
      originalVolumePercent: 20,
      micMuted: false,
    },
    overlayPolicy: "auto",
    overlay: { fontScale: 1, autoHideControlsMs: 2000, hideWhileScreenSharing: null },
    hotkeys: { ...defaultHotkeys },
    region: "auto",
    saveTranscripts: true,
    voiceCloneEnabled: false,
    voiceCloneConsentUnixMs: null,
    listenOriginalVoice: false,
    listenOutputDevice: null,
    polishEnabled: true,
    uiLanguage: options.lang ?? "zh-CN",
    onboardingDone: !options.onboarding,
  };
}

export function sampleMeetingApp(options: MockOptions, now: number): MeetingApp {
  const browser = options.meeting !== "app";
  return {
    bundleId: browser ? "com.google.Chrome" : "us.zoom.xos",
    name: browser ? "Google Chrome" : "Zoom",
    pid: 4242,
    inCall: options.meeting !== "stream",
    callStartedAtUnixMs: options.meeting === "stream" ? null : now - 12 * 60_000,
    isBrowser: browser,
    producingAudio: true,
  };
}

function provider(kind: "them" | "me", on: boolean): ProviderStatus {
  return { kind, status: on ? "streaming" : "off", provider: on ? "openai" : null, lastError: null };
}

export function sampleState(settings: Settings, meeting: MeetingApp, live: boolean, now: number): SessionState {
  return {
    status: live ? "live" : "idle",
    meeting: live ? meeting : null,
    languages: { ...settings.languages },
    channels: { ...settings.defaultChannels },
    them: provider("them", live),
    me: provider("me", live),
    overlayVisible: false,
    saveTranscript: settings.saveTranscripts,
    startedAtUnixMs: live ? now - 4 * 60_000 : null,
    lastError: null,
  };
}

const themLines: readonly [string, string][] = [
  ["Let's go over the launch plan for next quarter.", "我们来过一下下个季度的发布计划。"],
  ["The beta feedback was mostly positive.", "测试版的反馈大多是正面的。"],
  ["We still need a decision on pricing.", "我们还需要就定价做出决定。"],
  ["Can you share the latest numbers by Friday?", "你能在周五前分享最新的数据吗？"],
  ["I think the timeline is realistic.", "我觉得这个时间表是现实的。"],
];

const meLines: readonly [string, string][] = [
  ["我这边没问题，周五前发给大家。", "That works for me, I'll send it to everyone by Friday."],
  ["定价我们下周再单独讨论吧。", "Let's discuss pricing separately next week."],
];

// What polishing makes of some of the translations.
const polishedLines: ReadonlyMap<string, string> = new Map([
  ["我们来过一下下个季度的发布计划。", "我们来回顾一下下季度的发布计划。"],
  ["测试版的反馈大多是正面的。", "测试版收到的反馈大多是正面的。"],
  ["你能在周五前分享最新的数据吗？", "能否在周五前分享一下最新数据？"],
  ["我觉得这个时间表是现实的。", "我认为这个时间表切实可行。"],
  ["That works for me, I'll send it to everyone by Friday.", "That works for me; I'll send it to everyone by Friday."],
]);

/** The polished version of a scripted translation, or null when polishing leaves it as it is. */
export function polishedLine(target: string): string | null {
  return polishedLines.get(target) ?? null;
}

/** The scripted line number `n` of a stream: source and translated text. */
export function scriptedLine(stream: "them" | "me", n: number): [string, string] {
  const lines = stream === "them" ? themLines : meLines;
  return lines[n % lines.length] as [string, string];
}

/** The glossary of the preview; its terms show up in the scripted lines. */
export function sampleGlossary(settings: Settings): GlossaryTerm[] {
  const { mine, theirs } = settings.languages;
  const term = (id: string, source: string, target: string | null, sourceLang: string, targetLang: string): GlossaryTerm => ({
    id,
    source,
    target,
    mode: target === null ? "keepOriginal" : "translate",
    scope: "personal",
    sourceLang,
    targetLang,
    hitCount: 0,
    lastHitUnixMs: null,
    createdAtUnixMs: 1_700_000_000_000,
  });
  return [
    term("term-launch", "launch plan", "发布计划", theirs, mine),
    term("term-pricing", "pricing", "定价", theirs, mine),
    term("term-beta", "beta", "测试版", theirs, mine),
    term("term-friday", "周五", "Friday", mine, theirs),
  ];
}

/** Where the glossary's translations occur in a translated text (offsets in UTF-16 code units). */
export function glossaryHitsIn(text: string, glossary: readonly GlossaryTerm[]): GlossaryHit[] {
  const hits: GlossaryHit[] = [];
  for (const term of glossary) {
    const wanted = term.target ?? term.source;
    for (let at = text.indexOf(wanted); at >= 0 && wanted !== ""; at = text.indexOf(wanted, at + wanted.length)) {
      hits.push({ termId: term.id, start: at, end: at + wanted.length });
    }
  }
  return hits.sort((a, b) => a.start - b.start);
}

export function finalSegment(id: string, stream: "them" | "me", n: number, startMs: number, settings: Settings): Segment {
  const [source, target] = scriptedLine(stream, n);
  const mine = settings.languages.mine;
  const theirs = settings.languages.theirs;
  return {
    id,
    stream,
    speaker: stream === "them" ? { id: "spk-1", label: null } : null,
    sourceLang: stream === "them" ? theirs : mine,
    targetLang: stream === "them" ? mine : theirs,
    sourceText: source,
    targetText: target,
    polishedTarget: null,
    stability: "final",
    startMs,
    endMs: startMs + 2400,
    glossaryHits: glossaryHitsIn(target, sampleGlossary(settings)),
    spoken: false,
  };
}

const quietStream: StreamMetrics = { firstTextMs: null, firstAudioMs: null, lagMs: null, reconnects: 0, droppedFrames: 0 };

export function sampleMetrics(live: boolean): SessionMetrics {
  if (!live) return { them: { ...quietStream }, me: { ...quietStream } };
  return {
    them: { firstTextMs: 820, firstAudioMs: 1300, lagMs: 2400, reconnects: 0, droppedFrames: 0 },
    me: { firstTextMs: 760, firstAudioMs: 1200, lagMs: 2100, reconnects: 0, droppedFrames: 0 },
  };
}

/** Each alert kind the preview can raise: its data, severity and actions (the first one primary). */
export const alertSamples: Readonly<Record<AlertKindWord, { kind: AlertKind; severity: Severity; actions: AlertActionWord[] }>> = {
  screenShareStarted: { kind: { kind: "screenShareStarted" }, severity: "warning", actions: ["hideOverlayWhileSharing", "keepOverlayVisible"] },
  virtualMicNotFed: { kind: { kind: "virtualMicNotFed", appName: "Zoom" }, severity: "warning", actions: ["showSetupGuide", "dismiss"] },
  virtualMicNotSelected: { kind: { kind: "virtualMicNotSelected", appName: "Zoom" }, severity: "warning", actions: ["showSetupGuide", "useRealMicrophone"] },
  virtualMicFeedSelected: { kind: { kind: "virtualMicFeedSelected", appName: "Zoom" }, severity: "error", actions: ["showSetupGuide", "dismiss"] },
  driverNotInstalled: { kind: { kind: "driverNotInstalled" }, severity: "error", actions: ["showSetupGuide", "dismiss"] },
  permissionMissing: { kind: { kind: "permissionMissing", permission: "systemAudio" }, severity: "error", actions: ["openSystemSettings", "dismiss"] },
  speakingTooFast: { kind: { kind: "speakingTooFast", stream: "them", lagMs: 5200 }, severity: "info", actions: ["dismiss"] },
  echoDetected: { kind: { kind: "echoDetected" }, severity: "warning", actions: ["keepContinuousSpeak", "dismiss"] },
  providerFailed: { kind: { kind: "providerFailed", provider: "openai", stream: "them", code: "provider.network" }, severity: "error", actions: ["restartTranslation", "openProviderSettings"] },
  providerNotConfigured: { kind: { kind: "providerNotConfigured" }, severity: "error", actions: ["openProviderSettings", "dismiss"] },
  audioDeviceFailed: { kind: { kind: "audioDeviceFailed", code: "audio.device_unavailable" }, severity: "error", actions: ["restartTranslation", "dismiss"] },
  translationStopped: { kind: { kind: "translationStopped", code: "account.signed_out" }, severity: "error", actions: ["signIn", "dismiss"] },
  sessionStopped: { kind: { kind: "sessionStopped", code: "translation.unavailable", reason: "outOfMinutes" }, severity: "error", actions: ["openAccount", "dismiss"] },
  meetingCaptureFailed: { kind: { kind: "meetingCaptureFailed", appName: "Zoom" }, severity: "error", actions: ["restartTranslation", "dismiss"] },
};

export const alertKinds = Object.keys(alertSamples) as AlertKindWord[];

export function sampleAccount(option: MockOptions["account"], now: number): AccountState {
  const signedIn: AccountState = {
    status: "signedIn",
    signedOutReason: null,
    signIn: null,
    signInError: null,
    account: { userId: "user-1", name: "Lin Chen", email: "lin@example.com", avatarUrl: null, signInMethods: ["email"] },
    refreshedAtMs: now,
    thisRunOnly: false,
  };
  const signedOut: AccountState = { ...signedIn, status: "signedOut", account: null, refreshedAtMs: null };
  switch (option) {
    case "signedIn":
      return signedIn;
    case "loading":
      return { ...signedOut, status: "loading" };
    case "signedOut":
      return signedOut;
    case "replaced":
    case "revoked":
      return { ...signedOut, signedOutReason: option };
    case "expired":
      return { ...signedOut, signInError: "expired" };
    case "waiting":
      return { ...signedOut, status: "waiting", signIn: sampleSignIn(now) };
  }
}

export function sampleSignIn(now: number): NonNullable<AccountState["signIn"]> {
  return { confirmationCode: "K7Q-4MX", url: "https://orvandelle.example/app/authorize", expiresAtMs: now + 10 * 60_000 };
}

// The product version, as the package (and with it the top-level build) states it.
export const currentVersion: string = productVersion;

export function sampleUpdate(option: MockOptions["update"], now: number): UpdateState {
  const available = { version: "0.2.0", notes: "Faster subtitles.", pubDate: null, mandatory: option === "mandatory" };
  const base: UpdateState = {
    status: "upToDate",
    currentVersion,
    available: null,
    progress: null,
    lastCheckedMs: now,
    errorCode: null,
    enabled: true,
    skipped: null,
    triedAgain: null,
  };
  switch (option) {
    case "none":
    case "driver":
      return base;
    case "available":
      return { ...base, status: "downloading", available, progress: 0 };
    case "ready":
    case "mandatory":
      return { ...base, status: "ready", available, progress: 100 };
    case "failed":
      return { ...base, status: "failed", errorCode: "update.network" };
  }
}

export function sampleDriver(option: MockOptions["update"]): DriverStatus {
  return option === "driver"
    ? { installedVersion: "1.0.0", bundledVersion: "1.1.0", needsReinstall: true }
    : { installedVersion: "1.1.0", bundledVersion: "1.1.0", needsReinstall: false };
}

/** The playback devices: the built-in speakers (the system's default) and headphones. */
export const sampleOutputDevices: readonly OutputDevice[] = [
  { uid: "builtin-speakers", name: "MacBook Pro Speakers", isHeadphones: false, isSystemDefault: true },
  { uid: "headphones", name: "AirPods Pro", isHeadphones: true, isSystemDefault: false },
];

/** How far the virtual microphone is set up. */
export type VirtualMicOption = "notInstalled" | "notSelected" | "inUse";

/** The device status for the chosen playback device (headphones, or speakers that may echo). */
export function sampleDeviceStatus(settings: Settings, virtualMic: VirtualMicOption = "inUse"): DeviceStatus {
  const output =
    sampleOutputDevices.find((device) => device.uid === settings.listenOutputDevice) ??
    sampleOutputDevices.find((device) => device.isSystemDefault);
  return {
    microphone: { state: "ok", name: "MacBook Pro Microphone", detail: "microphone.ok" },
    output: output?.isHeadphones === true
      ? { state: "ok", name: output.name, detail: "output.headphones" }
      : { state: "warning", name: output?.name ?? null, detail: "output.speakersEchoRisk" },
    meetingAudio: { state: "ok", name: "Zoom", detail: "meetingAudio.receiving" },
    virtualMic:
      virtualMic === "inUse"
        ? { state: "ok", name: "Zoom", detail: "virtualMic.inUse" }
        : virtualMic === "notSelected"
          ? { state: "warning", name: "Zoom", detail: "virtualMic.notSelected" }
          : { state: "error", name: null, detail: "virtualMic.notInstalled" },
  };
}

/** The translation providers: one configured. */
export const sampleProviders: readonly ProviderCredentialStatus[] = [
  { id: "openai", configured: true, credentialSource: "keychain" },
  { id: "gemini", configured: false, credentialSource: null },
  { id: "qwen", configured: false, credentialSource: null },
  { id: "seed", configured: false, credentialSource: null },
];
