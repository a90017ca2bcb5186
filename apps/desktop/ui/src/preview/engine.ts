import type { EventName } from "../runtime/names";
import type { EventPayload } from "../runtime/protocol";
import type {
  AccessibilityPrefs,
  AccountState,
  Alert,
  AlertKindWord,
  AppError,
  DriverStatus,
  MeetingApp,
  MeetingDetail,
  Permissions,
  ProviderCredentialStatus,
  Segment,
  SessionMetrics,
  SessionState,
  Settings,
  UpdateState,
} from "../runtime/records";
import { PreviewMeetings } from "./meetings";
import type { MockOptions } from "./options";
import {
  alertSamples,
  finalSegment,
  glossaryHitsIn,
  polishedLine,
  sampleAccount,
  sampleDriver,
  sampleGlossary,
  sampleMeetingApp,
  sampleMetrics,
  sampleProviders,
  sampleSettings,
  sampleState,
  sampleUpdate,
  type VirtualMicOption,
} from "./samples";

/** Delivers one event to the page's listeners. */
export type Emit = (event: string, payload?: unknown) => void;

/** The most lines the simulation keeps. */
export const maxMockSegments = 400;

/** Simulated durations, in milliseconds. */
export const mockTiming = {
  startToLive: 700,
  startFailure: 300,
  polish: 1400,
  firstLine: 1500,
  lineStep: 360,
  finalAfterLastStep: 200,
  lineGapMin: 1400,
  lineGapMax: 2600,
  stopToIdle: 450,
  levels: 66,
  metrics: 1000,
  signIn: 2500,
  pushToTalkMinHold: 500,
} as const;

function fail(code: string, message: string): never {
  throw { code, message } satisfies AppError;
}

/**
 * The simulated application behind the browser preview: sample data and the state the
 * commands change. It emits the application's events and owns every simulation timer,
 * so that `dispose` stops them all.
 */
export class MockEngine {
  /** The system's accessibility preferences as the preview pretends them. */
  accessibility: AccessibilityPrefs;
  /** Lines the page wrote to the application log, oldest first. */
  readonly uiLog: string[] = [];
  /** Whether the page asked to pause the global shortcuts (while it records one). */
  hotkeysSuspended = false;
  /** The last tray menu the tray page handed over, or null. */
  trayMenu: unknown = null;
  settings: Settings;
  readonly meetingApp: MeetingApp;
  state: SessionState;
  segments: Segment[] = [];
  metrics: SessionMetrics;
  /** Active alerts by id. */
  readonly alerts = new Map<string, Alert>();
  account: AccountState;
  update: UpdateState;
  driver: DriverStatus;
  /** The system's permissions; a first run (`setup`) starts with one missing. */
  readonly permissions: Permissions;
  /** The virtual microphone; a first run (`setup`) starts without it installed. */
  virtualMic: VirtualMicOption;
  /** The translation services and whether each has its credentials; a start needs one that has. */
  readonly providers: ProviderCredentialStatus[] = sampleProviders.map((p) => ({ ...p }));
  /** The stored meetings, with those recorded by stopped sessions. */
  readonly meetings: PreviewMeetings;

  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly intervals = new Set<ReturnType<typeof setInterval>>();
  private disposed = false;
  private alertCounter = 0;
  private segmentCounter = 0;
  /** Bumped at every start and stop, so that timers of an earlier session do nothing. */
  private generation = 0;
  private stopTickers: (() => void)[] = [];
  /** The user popped the overlay out (shows it whatever the policy). */
  private overlayRequested = false;
  /** The user closed the overlay. */
  private overlayClosed = false;
  /** Whether the main page is on screen; only the main page can be. */
  private mainVisible: boolean;
  /** When push-to-talk was last pressed, in milliseconds since the epoch. */
  private pressedAt = 0;
  /** Whether a line of the user's own side is being spoken. */
  private ownLinePlaying = false;
  /** Whether the scripted user holds push-to-talk (for an own line in push-to-talk mode). */
  private scriptHolds = false;

  constructor(
    readonly options: MockOptions,
    private readonly emitRaw: Emit,
  ) {
    const now = Date.now();
    this.accessibility = { ...options.a11y };
    this.settings = sampleSettings(options);
    this.meetingApp = sampleMeetingApp(options, now);
    const live = options.session === "live";
    this.state = sampleState(this.settings, this.meetingApp, live, now);
    this.metrics = sampleMetrics(live);
    this.account = sampleAccount(options.account, now);
    this.update = sampleUpdate(options.update, now);
    this.driver = sampleDriver(options.update);
    // A first run misses a permission: System Audio undecided on macOS, the microphone refused on Windows.
    const windows = options.platform === "windows";
    this.permissions = {
      microphone: options.setup && windows ? "denied" : "granted",
      systemAudio: options.setup && !windows ? "notDetermined" : "granted",
    };
    this.virtualMic = options.setup ? "notInstalled" : "inUse";
    this.mainVisible = options.page === "main";
    this.meetings = new PreviewMeetings({ after: (ms, fn) => this.after(ms, fn), announce: (id) => this.emit("meeting:updated", id) }, now, options.summary);
    this.state = { ...this.state, overlayVisible: this.overlayShown() };
    if (live) {
      for (let n = 0; n < 4; n += 1) this.segments.push(this.newFinalSegment(n % 3 === 2 ? "me" : "them", n));
      this.runLive();
    }
    if (options.update === "available") this.runDownload();
  }

  /** Sends an event with its typed payload. */
  emit<E extends EventName>(event: E, payload: EventPayload<E>): void {
    this.emitRaw(event, payload);
  }

  /** Runs `fn` once after `ms` milliseconds, unless the engine is disposed first. */
  after(ms: number, fn: () => void): void {
    if (this.disposed) return;
    const id = setTimeout(() => {
      this.timers.delete(id);
      fn();
    }, ms);
    this.timers.add(id);
  }

  /** Runs `fn` every `ms` milliseconds until the engine is disposed; returns a stop function. */
  every(ms: number, fn: () => void): () => void {
    if (this.disposed) return () => {};
    const id = setInterval(fn, ms);
    this.intervals.add(id);
    return () => {
      clearInterval(id);
      this.intervals.delete(id);
    };
  }

  /** Stops every timer of the simulation. */
  dispose(): void {
    this.disposed = true;
    for (const id of this.timers) clearTimeout(id);
    for (const id of this.intervals) clearInterval(id);
    this.timers.clear();
    this.intervals.clear();
  }

  snapshot() {
    return { state: this.state, recentSegments: this.segments, metrics: this.metrics };
  }

  /** Changes the session state and announces it, with the overlay's visibility worked out again. */
  publishState(change: Partial<SessionState>): void {
    this.state = { ...this.state, ...change };
    this.state.overlayVisible = this.overlayShown();
    this.emit("session:state", this.state);
  }

  // Shown while live or paused, unless the policy is "never" or the user closed it: when
  // the user popped it out, or under the "auto" policy while the main page is hidden.
  private overlayShown(): boolean {
    const { status } = this.state;
    if (status !== "live" && status !== "paused") return false;
    if (this.settings.overlayPolicy === "never" || this.overlayClosed) return false;
    return this.overlayRequested || (this.settings.overlayPolicy === "auto" && !this.mainVisible);
  }

  private refreshOverlay(): void {
    if (this.overlayShown() !== this.state.overlayVisible) this.publishState({});
  }

  /** The user's own choice to show (pop out) or close the overlay. */
  setOverlayVisible(visible: boolean): void {
    this.overlayRequested = visible;
    this.overlayClosed = !visible;
    this.refreshOverlay();
  }

  /** The main page came on screen or went away; coming on screen ends a pop-out. */
  setMainVisible(visible: boolean): void {
    if (this.options.page !== "main") return;
    this.mainVisible = visible;
    if (visible) this.overlayRequested = false;
    this.refreshOverlay();
  }

  /**
   * Holds or releases push-to-talk. A release after at least 500 ms of holding plays the
   * next sample line of the user's own side.
   */
  setPushToTalk(pressed: boolean): void {
    if (this.state.channels.pushToTalkPressed === pressed) return;
    const heldMs = Date.now() - this.pressedAt;
    if (pressed) this.pressedAt = Date.now();
    this.publishState({ channels: { ...this.state.channels, pushToTalkPressed: pressed } });
    if (!pressed && heldMs >= mockTiming.pushToTalkMinHold && this.state.status === "live" && !this.options.frozen) {
      this.playLine(this.generation, "me");
    }
  }

  // ---- session ----------------------------------------------------------------

  startSession(request: { languages: SessionState["languages"]; channels: SessionState["channels"]; saveTranscript: boolean }) {
    const { status } = this.state;
    if (status === "live" || status === "starting" || status === "paused") {
      fail("session.already_running", "a session is already running");
    }
    if (this.update.available?.mandatory === true) {
      fail("app.update_required", "a mandatory update must be installed before translating");
    }
    this.generation += 1;
    this.ownLinePlaying = false;
    const generation = this.generation;
    this.publishState({
      status: "starting",
      meeting: this.meetingApp,
      languages: { ...request.languages },
      channels: { ...request.channels },
      saveTranscript: request.saveTranscript,
      startedAtUnixMs: null,
      lastError: null,
    });
    if (!this.providers.some((p) => p.configured)) {
      // As in the application, this shows while the session is built, after "starting":
      // the state goes back to idle with the failure, then the reply fails.
      const failure: AppError = { code: "provider.not_configured", message: "no provider configured for this language pair" };
      return new Promise<never>((_, reject) =>
        this.after(mockTiming.startFailure, () => {
          if (generation === this.generation) {
            this.publishState({ status: "idle", lastError: failure, them: { ...this.state.them, status: "off" } });
          }
          reject(failure);
        }),
      );
    }
    this.after(mockTiming.startToLive, () => {
      if (generation !== this.generation) return;
      this.segments = [];
      this.metrics = sampleMetrics(true);
      this.publishState({
        status: "live",
        startedAtUnixMs: Date.now(),
        them: { kind: "them", status: "streaming", provider: "openai", lastError: null },
        me: { kind: "me", status: "streaming", provider: "openai", lastError: null },
      });
      this.runLive();
    });
    return this.snapshot();
  }

  stopSession(): void {
    if (this.state.status === "idle" || this.state.status === "stopping") fail("session.not_running", "no session running");
    this.generation += 1;
    this.ownLinePlaying = false;
    const generation = this.generation;
    for (const stop of this.stopTickers) stop();
    this.stopTickers = [];
    // A line cut short lets go of the push-to-talk its script held.
    const channels = this.scriptHolds ? { ...this.state.channels, pushToTalkPressed: false } : this.state.channels;
    this.scriptHolds = false;
    this.publishState({ status: "stopping", channels });
    this.after(mockTiming.stopToIdle, () => {
      if (generation !== this.generation) return;
      this.recordMeeting();
      this.publishState({
        status: "idle",
        meeting: null,
        startedAtUnixMs: null,
        them: { kind: "them", status: "off", provider: null, lastError: null },
        me: { kind: "me", status: "off", provider: null, lastError: null },
      });
    });
  }

  // A saved session with final lines becomes a meeting, and the main window goes to its
  // ended page; without lines nothing is kept.
  private recordMeeting(): void {
    const { saveTranscript, startedAtUnixMs, meeting, languages } = this.state;
    const lines = this.segments.filter((s) => s.stability === "final");
    if (!saveTranscript || startedAtUnixMs === null || lines.length === 0) return;
    const app = meeting ?? this.meetingApp;
    const id = this.meetings.record({
      title: recordedTitle(app),
      appName: app.name,
      startedAtUnixMs,
      endedAtUnixMs: Date.now(),
      languages: { ...languages },
      lines,
      glossaryHits: glossaryCounts(lines, this.settings),
    });
    this.emit("app:navigate", `/meetings/${id}/ended`);
  }

  pauseOrResume(to: "paused" | "live"): void {
    const from = to === "paused" ? "live" : "paused";
    if (this.state.status !== from && this.state.status !== to) fail("session.not_running", "no session running");
    if (this.state.status !== to) this.publishState({ status: to });
  }

  // Levels and metrics while live, and scripted lines unless the scene is frozen.
  private runLive(): void {
    const generation = this.generation;
    this.stopTickers.push(
      this.every(mockTiming.levels, () => {
        if (this.state.status !== "live" && this.state.status !== "paused") return;
        const live = this.state.status === "live";
        const level = (speaking: boolean) => ({ rmsDb: speaking ? -18 - Math.random() * 6 : -60, speaking });
        // The user speaks while holding push-to-talk or while an own line plays, unless muted.
        const { pushToTalkPressed, micMuted } = this.state.channels;
        const me = live && !micMuted && (pushToTalkPressed || this.ownLinePlaying);
        this.emit("session:levels", { them: level(live), me: level(me), themTranslated: level(live), meTranslated: level(live && this.ownLinePlaying) });
      }),
    );
    if (this.options.frozen) return;
    this.stopTickers.push(
      this.every(mockTiming.metrics, () => {
        if (this.state.status !== "live") return;
        this.metrics = sampleMetrics(true);
        this.emit("session:metrics", this.metrics);
      }),
    );
    this.after(mockTiming.firstLine, () => this.playLine(generation));
  }

  // One line grows word by word (two characters at a time in Chinese and Japanese), the
  // target one step behind the source, then becomes final; the next scripted line
  // follows after a gap. A line asked for by push-to-talk (`only`) plays alone.
  private playLine(generation: number, only?: "me"): void {
    if (generation !== this.generation) return;
    const next = () => {
      if (only !== undefined) return;
      const gap = mockTiming.lineGapMin + Math.random() * (mockTiming.lineGapMax - mockTiming.lineGapMin);
      this.after(gap, () => this.playLine(generation));
    };
    if (this.state.status !== "live") {
      next();
      return;
    }
    // Own lines come in turn while speaking is on; in push-to-talk mode the scripted user
    // holds push-to-talk while the line plays.
    const { speakMode } = this.state.channels;
    const ownTurn = this.segmentCounter % 4 === 3 && speakMode !== "off";
    const stream = only ?? (ownTurn ? "me" : "them");
    const holds = only === undefined && stream === "me" && speakMode === "pushToTalk";
    const hold = (pressed: boolean) => {
      this.scriptHolds = pressed;
      if (this.state.channels.pushToTalkPressed !== pressed) this.publishState({ channels: { ...this.state.channels, pushToTalkPressed: pressed } });
    };
    if (holds) hold(true);
    if (stream === "me") this.ownLinePlaying = true;
    const done = this.newFinalSegment(stream, this.segmentCounter);
    const sourceParts = pieces(done.sourceText, done.sourceLang);
    const targetParts = pieces(done.targetText, done.targetLang);
    const steps = Math.min(9, Math.max(4, Math.round(sourceParts.length / 2)));
    const prefix = (parts: string[], step: number) => parts.slice(0, Math.ceil((parts.length * step) / steps)).join("");
    for (let step = 1; step <= steps; step += 1) {
      this.after(step * mockTiming.lineStep, () => {
        if (generation !== this.generation) return;
        this.putSegment({
          ...done,
          stability: "partial",
          endMs: null,
          sourceText: prefix(sourceParts, step),
          targetText: prefix(targetParts, step - 1),
          glossaryHits: [],
        });
      });
    }
    this.after(steps * mockTiming.lineStep + mockTiming.lineStep + mockTiming.finalAfterLastStep, () => {
      if (generation !== this.generation) return;
      const spoken = stream === "them" ? this.state.channels.listen : this.state.channels.speakMode !== "off";
      const final = { ...done, spoken };
      this.putSegment(final);
      if (stream === "me") this.ownLinePlaying = false;
      if (holds) hold(false);
      const polished = polishedLine(done.targetText);
      if (this.settings.polishEnabled && polished !== null) {
        this.after(mockTiming.polish, () => {
          if (generation !== this.generation) return;
          this.putSegment({ ...final, polishedTarget: polished, glossaryHits: glossaryHitsIn(polished, sampleGlossary(this.settings)) });
        });
      }
      next();
    });
  }

  private newFinalSegment(stream: "them" | "me", n: number): Segment {
    this.segmentCounter += 1;
    const startMs = n * 3000 + 500;
    return finalSegment(`seg-${this.segmentCounter}`, stream, n, startMs, this.settings);
  }

  private putSegment(segment: Segment): void {
    const at = this.segments.findIndex((s) => s.id === segment.id);
    if (at >= 0) this.segments[at] = segment;
    else this.segments.push(segment);
    if (this.segments.length > maxMockSegments) this.segments.splice(0, this.segments.length - maxMockSegments);
    this.emit("session:segment", { segment });
  }

  // ---- settings, alerts, account, update ---------------------------------------

  saveSettings(settings: Settings): Settings {
    this.settings = structuredClone(settings);
    if (this.state.status === "idle") {
      this.publishState({
        languages: { ...settings.languages },
        channels: { ...settings.defaultChannels },
        saveTranscript: settings.saveTranscripts,
      });
    } else {
      this.refreshOverlay();
    }
    this.emit("settings:changed", this.settings);
    return this.settings;
  }

  raiseAlert(kind: AlertKindWord): Alert {
    const sample = alertSamples[kind];
    this.alertCounter += 1;
    const alert: Alert = {
      id: `alert-${this.alertCounter}`,
      kind: structuredClone(sample.kind),
      severity: sample.severity,
      actions: sample.actions.map((id, index) => ({ id, primary: index === 0 })),
      raisedAtUnixMs: Date.now(),
    };
    this.alerts.set(alert.id, alert);
    this.emit("app:alert", alert);
    if (kind === "echoDetected" && this.state.channels.speakMode === "continuous") {
      this.publishState({ channels: { ...this.state.channels, speakMode: "pushToTalk" } });
    }
    return alert;
  }

  clearAlert(id: string): void {
    if (!this.alerts.delete(id)) fail("not_found", `alert ${id}`);
    this.emit("app:alert-cleared", id);
  }

  publishAccount(account: AccountState): AccountState {
    this.account = account;
    this.emit("account:changed", account);
    return account;
  }

  publishUpdate(update: UpdateState): UpdateState {
    this.update = update;
    this.emit("update:state", update);
    return update;
  }

  // A download in progress grows by 20 per cent every 600 ms until it is ready.
  private runDownload(): void {
    const stop = this.every(600, () => {
      const progress = Math.min(100, (this.update.progress ?? 0) + 20);
      this.publishUpdate({ ...this.update, progress, status: progress >= 100 ? "ready" : "downloading" });
      if (progress >= 100) stop();
    });
  }
}

// A recorded meeting's title as the application gives it: the app's name with "web
// meeting" or "meeting" after it, unless the name already ends so.
function recordedTitle(app: MeetingApp): string {
  const name = app.name.trim();
  if (app.isBrowser) return `${name} 网页会议`;
  if (name.endsWith("会议") || name.toLowerCase().endsWith("meeting")) return name;
  return `${name} 会议`;
}

// How often each glossary term occurs in the lines.
function glossaryCounts(lines: readonly Segment[], settings: Settings): MeetingDetail["glossaryHits"] {
  const counts = new Map<string, number>();
  for (const line of lines) for (const hit of line.glossaryHits) counts.set(hit.termId, (counts.get(hit.termId) ?? 0) + 1);
  return sampleGlossary(settings)
    .filter((term) => counts.has(term.id))
    .map((term) => ({ termId: term.id, source: term.source, target: term.target, count: counts.get(term.id) ?? 0 }));
}

// Chinese and Japanese text grows two characters at a time, other text word by word.
function pieces(text: string, language: string | null): string[] {
  if (language === "zh" || language === "ja") {
    const chars = [...text];
    const out: string[] = [];
    for (let i = 0; i < chars.length; i += 2) out.push(chars.slice(i, i + 2).join(""));
    return out;
  }
  return text.split(/(?<=\s)/);
}

