// Small records for the state tests.
import type { Alert, AppError, GlossaryTerm, MeetingApp, Segment, SessionState, SummaryStatus } from "../src/runtime/records";
import { defaultMockOptions } from "../src/preview/options";
import { sampleSettings, sampleState, sampleMeetingApp } from "../src/preview/samples";

export function segment(id: string, startMs: number, change: Partial<Segment> = {}): Segment {
  return {
    id,
    stream: "them",
    speaker: null,
    sourceLang: "en",
    targetLang: "zh",
    sourceText: "",
    targetText: "",
    polishedTarget: null,
    stability: "final",
    startMs,
    endMs: null,
    glossaryHits: [],
    spoken: false,
    ...change,
  };
}

export function settings(change: Partial<ReturnType<typeof sampleSettings>> = {}) {
  return { ...sampleSettings(defaultMockOptions()), ...change };
}

export function sessionState(change: Partial<SessionState> = {}): SessionState {
  const s = settings();
  return { ...sampleState(s, sampleMeetingApp(defaultMockOptions(), 0), false, 0), ...change };
}

/** What a restart publishes when its new start fails with `error`: its stop, then a start that falls back to idle. */
export function failedRestartStates(error: AppError): SessionState[] {
  const passing = (["stopping", "idle", "starting"] as const).map((status) => sessionState({ status }));
  return [...passing, sessionState({ status: "idle", lastError: error })];
}

export function alert(id: string, change: Partial<Alert> = {}): Alert {
  return {
    id,
    kind: { kind: "echoDetected" },
    severity: "warning",
    actions: [{ id: "dismiss", primary: true }],
    raisedAtUnixMs: 1,
    ...change,
  };
}

/** A running app that is neither in a call nor producing audio, unless changed. */
export function meetingApp(bundleId: string, change: Partial<MeetingApp> = {}): MeetingApp {
  return {
    bundleId,
    name: bundleId,
    pid: 1,
    inCall: false,
    callStartedAtUnixMs: null,
    isBrowser: false,
    producingAudio: false,
    ...change,
  };
}

/** A translated team term from English to Chinese whose source is its id. */
export function glossaryTerm(id: string, change: Partial<GlossaryTerm> = {}): GlossaryTerm {
  return {
    id,
    source: id,
    target: `${id}-t`,
    mode: "translate",
    scope: "team",
    sourceLang: "en",
    targetLang: "zh",
    hitCount: 0,
    lastHitUnixMs: null,
    createdAtUnixMs: 0,
    ...change,
  };
}

/** A synced meeting's summary status, ready unless changed. */
export function summaryStatus(change: Partial<SummaryStatus> = {}): SummaryStatus {
  return { state: "ready", error: null, synced: true, offline: false, otherAccount: false, uploading: false, ...change };
}
