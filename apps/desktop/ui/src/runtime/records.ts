// The JSON records that cross between the application and the pages: command
// arguments, command replies and event payloads. Every key the application writes
// is always present; an absent optional value arrives as null.
import type { AccessibilityPrefs, AppError } from "./types";

export type { AccessibilityPrefs, AppError };

/** A language code ("zh", "en", "ja", …). */
export type Language = string;

export interface LanguagePair {
  /** The user's own language. */
  mine: Language;
  /** The meeting's language. */
  theirs: Language;
}

export type Stream = "them" | "me";
export type SpeakMode = "off" | "pushToTalk" | "continuous";
export type SessionStatus = "idle" | "starting" | "live" | "paused" | "stopping" | "error";
export type ProviderKind = "openai" | "gemini" | "qwen" | "seed" | "mock";
export type PermissionKind = "microphone" | "systemAudio";
export type PermissionStatus = "granted" | "denied" | "notDetermined" | "unknown";
export type Severity = "info" | "warning" | "error";
export type OverlayPolicy = "auto" | "manual" | "never";
export type Region = "auto" | "global" | "china";

export interface ChannelState {
  subtitles: boolean;
  listen: boolean;
  speakMode: SpeakMode;
  pushToTalkPressed: boolean;
  /** 0 to 100. */
  originalVolumePercent: number;
  micMuted: boolean;
}

export interface ProviderStatus {
  kind: Stream;
  status: "off" | "connecting" | "streaming" | "reconnecting" | "failed";
  provider: ProviderKind | null;
  lastError: AppError | null;
}

export interface MeetingApp {
  bundleId: string;
  name: string;
  pid: number | null;
  inCall: boolean;
  callStartedAtUnixMs: number | null;
  isBrowser: boolean;
  producingAudio: boolean;
}

export interface SessionState {
  status: SessionStatus;
  meeting: MeetingApp | null;
  languages: LanguagePair;
  channels: ChannelState;
  them: ProviderStatus;
  me: ProviderStatus;
  overlayVisible: boolean;
  saveTranscript: boolean;
  /** Null while no session has started. */
  startedAtUnixMs: number | null;
  lastError: AppError | null;
}

export interface Speaker {
  id: string;
  label: string | null;
}

export interface GlossaryHit {
  termId: string;
  /** Offsets into the shown target text, in UTF-16 code units. */
  start: number;
  end: number;
}

/** One subtitle line; it keeps its id while it grows and when it becomes final. */
export interface Segment {
  id: string;
  stream: Stream;
  speaker: Speaker | null;
  sourceLang: Language | null;
  targetLang: Language;
  sourceText: string;
  targetText: string;
  polishedTarget: string | null;
  stability: "partial" | "final";
  /** Milliseconds from the start of the session. */
  startMs: number;
  endMs: number | null;
  glossaryHits: GlossaryHit[];
  spoken: boolean;
}

/** Payload of "session:segment". */
export interface SegmentEvent {
  segment: Segment;
}

export interface StreamLevel {
  /** RMS level in dBFS. */
  rmsDb: number;
  speaking: boolean;
}

export interface SessionLevels {
  them: StreamLevel;
  me: StreamLevel;
  themTranslated: StreamLevel;
  meTranslated: StreamLevel;
}

export interface StreamMetrics {
  firstTextMs: number | null;
  firstAudioMs: number | null;
  lagMs: number | null;
  reconnects: number;
  droppedFrames: number;
}

export interface SessionMetrics {
  them: StreamMetrics;
  me: StreamMetrics;
}

export interface SessionSnapshot {
  state: SessionState;
  /** The engine's ring of recent lines. */
  recentSegments: Segment[];
  metrics: SessionMetrics;
}

export interface StartSessionRequest {
  /** Null: the engine picks the meeting app in a call or producing audio. */
  meetingBundleId: string | null;
  languages: LanguagePair;
  channels: ChannelState;
  saveTranscript: boolean;
}

/** A null or absent field keeps the current value. */
export interface ChannelUpdate {
  subtitles: boolean | null;
  listen: boolean | null;
  speakMode: SpeakMode | null;
  micMuted?: boolean | null;
}

export type AlertKindWord =
  | "screenShareStarted"
  | "virtualMicNotFed"
  | "virtualMicNotSelected"
  | "virtualMicFeedSelected"
  | "driverNotInstalled"
  | "permissionMissing"
  | "speakingTooFast"
  | "echoDetected"
  | "providerFailed"
  | "providerNotConfigured"
  | "audioDeviceFailed"
  | "sessionStopped"
  | "translationStopped"
  | "meetingCaptureFailed";

export type AlertKind =
  | { kind: "screenShareStarted" | "driverNotInstalled" | "echoDetected" | "providerNotConfigured" }
  | { kind: "virtualMicNotFed" | "virtualMicNotSelected" | "virtualMicFeedSelected" | "meetingCaptureFailed"; appName: string }
  | { kind: "permissionMissing"; permission: PermissionKind }
  | { kind: "speakingTooFast"; stream: Stream; lagMs: number }
  | { kind: "providerFailed"; provider: ProviderKind; stream: Stream; code: string }
  | { kind: "audioDeviceFailed"; code: string }
  /**
   * The session was stopped because its metering ended: for the account ("account.signed_out"), the
   * version ("app.update_required"), or, with any other code, for the `reason` given.
   */
  | { kind: "sessionStopped" | "translationStopped"; code: string; reason?: MeteringEndReason | null };

/** Why the server's metering of a session ended, when it was not a sign-out or a required update. */
export type MeteringEndReason = "outOfMinutes" | "endedByServer" | "connectionLost";

export type AlertActionWord =
  | "dismiss"
  | "hideOverlayWhileSharing"
  | "moveOverlayToOtherDisplay"
  | "keepOverlayVisible"
  | "restartTranslation"
  | "useRealMicrophone"
  | "openSystemSettings"
  | "showSetupGuide"
  | "resumeListen"
  | "keepContinuousSpeak"
  | "useStandardVoice"
  | "openProviderSettings"
  | "signIn"
  | "openUpdateSettings"
  | "openAccount";

export interface Alert {
  id: string;
  kind: AlertKind;
  severity: Severity;
  actions: { id: AlertActionWord; primary: boolean }[];
  raisedAtUnixMs: number;
}

export interface AlertActionRequest {
  alertId: string;
  action: AlertActionWord;
}

export interface DeviceEntry {
  state: "ok" | "warning" | "error" | "unknown";
  name: string | null;
  /** A detail key under "devices.", or null. */
  detail: string | null;
}

export interface DeviceStatus {
  microphone: DeviceEntry;
  output: DeviceEntry;
  meetingAudio: DeviceEntry;
  virtualMic: DeviceEntry;
}

export interface OutputDevice {
  uid: string;
  name: string;
  /** Null when the system cannot tell. */
  isHeadphones: boolean | null;
  isSystemDefault: boolean;
}

export interface Permissions {
  microphone: PermissionStatus;
  systemAudio: PermissionStatus;
}

export type SummaryState = "none" | "pending" | "running" | "ready" | "skipped" | "failed";

export interface MeetingSummary {
  id: string;
  title: string;
  appName: string;
  startedAtUnixMs: number;
  durationMs: number;
  languages: LanguagePair;
  speakerCount: number;
  headline: string | null;
  summaryState: SummaryState;
}

export interface MeetingListQuery {
  limit: number;
  offset: number;
  search: string | null;
}

export interface MeetingPage {
  items: MeetingSummary[];
  total: number;
}

export interface RecapActionItem {
  text: string;
  owner: string | null;
  due: string | null;
  done: boolean;
}

export interface TranscriptLine {
  seq: number;
  /** Milliseconds from the meeting start. */
  startMs: number;
}

export interface SummaryOwner {
  key: string;
  me: boolean;
  /** Null when the meeting has no name for this speaker. */
  name: string | null;
}

export interface AiSummary {
  /** Null when the notes have no title. */
  title: string | null;
  overview: string[];
  decisions: { text: string; status: "agreed" | "open" | "disagreed"; line: TranscriptLine | null }[];
  actionItems: {
    task: string;
    owner: SummaryOwner | null;
    due: string | null;
    line: TranscriptLine | null;
    recapIndex: number | null;
    done: boolean;
  }[];
  questions: { text: string; askedBy: SummaryOwner | null; line: TranscriptLine | null }[];
  chapters: { title: string; points: string[]; line: TranscriptLine | null }[];
}

export interface SummaryStatus {
  state: SummaryState;
  /** The server's error code, or null. */
  error: string | null;
  synced: boolean;
  offline: boolean;
  otherAccount: boolean;
  uploading: boolean;
}

export interface MeetingDetail {
  summary: MeetingSummary;
  recap: { bullets: string[]; actionItems: RecapActionItem[] } | null;
  glossaryHits: { termId: string; source: string; target: string | null; count: number }[];
  speakers: { key: string; label: string | null; me: boolean }[];
  segmentCount: number;
  aiSummary: AiSummary | null;
  summaryStatus: SummaryStatus;
}

export interface SegmentQuery {
  meetingId: string;
  offset: number;
  limit: number;
  search: string | null;
  /** A speaker key, or null for everyone. */
  speaker: string | null;
  /** The page follows this line (its id): the next page after the last row shown. */
  after?: string | null;
  /** The page ends just before this line: the page above the first row shown. */
  before?: string | null;
  /** The page starts at the first line from this time (ms); the reply's `offset` says how many lines lie before it. */
  at?: number | null;
  /** False leaves the total uncounted (a later page of a list whose total is known); true when absent. */
  count?: boolean;
}

export interface SegmentPage {
  items: Segment[];
  /** Null when the request asked for no count. */
  total: number | null;
  /** For a page found by time: the number of lines before it. */
  offset?: number;
}

export interface ExportMeetingRequest {
  id: string;
  format: "markdown" | "docx";
}

export interface ActionItemUpdate {
  meetingId: string;
  index: number;
  done: boolean;
}

export interface OpenActionItem {
  meetingId: string;
  meetingTitle: string;
  meetingStartedAtUnixMs: number;
  index: number;
  item: { owner: string | null; text: string; due: string | null; done: boolean };
}

export type GlossaryMode = "translate" | "keepOriginal";
export type GlossaryScope = "team" | "personal";

/** Every field null means "any". */
export interface GlossaryQuery {
  scope: GlossaryScope | null;
  search: string | null;
  sourceLang: Language | null;
  targetLang: Language | null;
}

export interface GlossaryTermInput {
  /** Null for a new term. */
  id: string | null;
  source: string;
  /** Null for keep-original terms. */
  target: string | null;
  mode: GlossaryMode;
  scope: GlossaryScope;
  sourceLang: Language;
  targetLang: Language;
}

export interface GlossaryTerm extends Omit<GlossaryTermInput, "id"> {
  id: string;
  hitCount: number;
  lastHitUnixMs: number | null;
  createdAtUnixMs: number;
}

export interface ImportGlossaryRequest {
  csv: string;
  sourceLang: Language;
  targetLang: Language;
  scope: GlossaryScope;
}

export interface GlossaryImportResult {
  imported: number;
  skipped: number;
}

export type HotkeyAction = "toggleSession" | "pushToTalk" | "toggleOverlay" | "pause" | "toggleMic";

export type Hotkeys = Record<HotkeyAction, string>;

export interface OverlaySettings {
  fontScale: number;
  autoHideControlsMs: number;
  /** Null while the user has not chosen. */
  hideWhileScreenSharing: boolean | null;
}

/** The user's settings; always read and written as one whole record. */
export interface Settings {
  languages: LanguagePair;
  defaultChannels: ChannelState;
  overlayPolicy: OverlayPolicy;
  overlay: OverlaySettings;
  hotkeys: Hotkeys;
  region: Region;
  saveTranscripts: boolean;
  voiceCloneEnabled: boolean;
  voiceCloneConsentUnixMs: number | null;
  listenOriginalVoice: boolean;
  listenOutputDevice: string | null;
  polishEnabled: boolean;
  uiLanguage: string;
  onboardingDone: boolean;
}

export interface HotkeyUpdate {
  action: HotkeyAction;
  /** Null restores the action's default binding. */
  shortcut: string | null;
}

export interface ProviderCredentialStatus {
  id: ProviderKind;
  configured: boolean;
  credentialSource: "env" | "keychain" | "account" | null;
}

export interface ProviderCredentialInput {
  id: ProviderKind;
  field: "apiKey" | "baseUrl" | "region" | "appId" | "accessToken" | "transport" | "workspaceId";
  value: string;
}

export type TrayIcon = "statusAvailable" | "statusPartiallyAvailable" | "statusUnavailable" | "statusNone";

export type TrayMenuItem =
  | {
      kind: "item";
      id: string;
      text: string;
      enabled: boolean;
      checked?: boolean | null;
      accelerator?: string | null;
      icon?: TrayIcon | null;
    }
  | { kind: "submenu"; id: string; text: string; enabled: boolean; items: TrayMenuItem[] }
  | { kind: "separator" };

export interface TrayMenu {
  items: TrayMenuItem[];
}

export type AccountStatus = "loading" | "signedOut" | "waiting" | "signedIn";

export interface AccountState {
  status: AccountStatus;
  signedOutReason: "userSignedOut" | "replaced" | "revoked" | null;
  signIn: { confirmationCode: string; url: string; expiresAtMs: number } | null;
  signInError: "expired" | "cancelled" | "network" | "server" | null;
  account: {
    userId: string;
    name: string;
    email: string | null;
    avatarUrl: string | null;
    signInMethods: string[];
  } | null;
  refreshedAtMs: number | null;
  /** The key store did not keep this sign-in: it lasts until the application quits. */
  thisRunOnly: boolean;
}

export interface SignOutRequest {
  deleteLocalData: boolean;
}

export type AccountPage = "overview" | "devices" | "meetings" | "terms" | "privacy";

export interface UpdateState {
  status: "idle" | "checking" | "downloading" | "ready" | "upToDate" | "failed";
  currentVersion: string;
  available: { version: string; notes: string; pubDate: string | null; mandatory: boolean } | null;
  /** Per cent, or null. */
  progress: number | null;
  lastCheckedMs: number | null;
  errorCode: string | null;
  enabled: boolean;
  /** A version that is not offered again, and why (the updater's words): its install was
   * refused (it cannot start here), or it was rolled back after its first start; `mandatory`:
   * the release offered it as required. */
  skipped: { version: string; reason: string; rolledBack: boolean; mandatory: boolean } | null;
  /** A version offered (or refused at its install) again after a failure that may pass, with
   * that failure, written as `skipped`: it is tried again. */
  triedAgain: { version: string; reason: string; rolledBack: boolean; mandatory: boolean } | null;
}

export interface DriverStatus {
  installedVersion: string | null;
  bundledVersion: string | null;
  /** The driver shipped with the application is newer than the installed one. */
  needsReinstall: boolean;
}
