// The session's own events shown among the subtitles (paused, resumed, a channel or the
// languages changed), recorded for the current session whether or not the live view shows.
import { create } from "zustand";
import type { LanguagePair, SessionState, SpeakMode } from "../../runtime";
import { beginsSession, sessionStore } from "../../state";

export type SystemEvent =
  | { kind: "paused" }
  | { kind: "resumed" }
  | { kind: "speakMode"; mode: SpeakMode }
  | { kind: "listen"; on: boolean }
  | { kind: "languages"; languages: LanguagePair };

export interface SystemLine {
  /** "sys-" and a counter that runs for the whole page. */
  id: string;
  /** Milliseconds since the session started. */
  atMs: number;
  event: SystemEvent;
}

export interface SystemLineStoreState {
  /** The start time of the session the lines belong to; null before the first session. */
  startedAtUnixMs: number | null;
  /** Oldest first. */
  lines: SystemLine[];
}

export const systemLineStore = create<SystemLineStoreState>()(() => ({ startedAtUnixMs: null, lines: [] }));

let lineCounter = 0;

/** The events a change of the session state brings, in a fixed order. */
export function systemEvents(previous: SessionState, next: SessionState): SystemEvent[] {
  const events: SystemEvent[] = [];
  if (previous.status === "live" && next.status === "paused") events.push({ kind: "paused" });
  if (previous.status === "paused" && next.status === "live") events.push({ kind: "resumed" });
  if (previous.channels.speakMode !== next.channels.speakMode) events.push({ kind: "speakMode", mode: next.channels.speakMode });
  if (previous.channels.listen !== next.channels.listen) events.push({ kind: "listen", on: next.channels.listen });
  if (previous.languages.mine !== next.languages.mine || previous.languages.theirs !== next.languages.theirs) {
    events.push({ kind: "languages", languages: { ...next.languages } });
  }
  return events;
}

/**
 * Records the lines a change of the session state brings: a new session (a start, or a
 * new start time) begins a new list; a change within one started session adds its
 * events, stamped with the time since the start (never negative).
 */
export function recordSessionChange(previous: SessionState | null, next: SessionState, now: number = Date.now()): void {
  const start = next.startedAtUnixMs;
  if (beginsSession(previous, next) || (start !== null && start !== systemLineStore.getState().startedAtUnixMs)) {
    systemLineStore.setState({ startedAtUnixMs: start, lines: [] });
  }
  if (previous === null || start === null || previous.startedAtUnixMs !== start) return;
  const events = systemEvents(previous, next);
  if (events.length === 0) return;
  const atMs = Math.max(0, now - start);
  const added = events.map((event) => {
    lineCounter += 1;
    return { id: `sys-${lineCounter}`, atMs, event };
  });
  systemLineStore.setState((s) => ({ lines: [...s.lines, ...added] }));
}

// The last speak mode other than off that a session used since the page was loaded.
let lastSpeakMode: Exclude<SpeakMode, "off"> | null = null;

/** The last speak mode other than off seen since the page was loaded, or null. */
export function lastUsedSpeakMode(): Exclude<SpeakMode, "off"> | null {
  return lastSpeakMode;
}

/** Remembers a speak mode the user uses (off is not remembered). */
export function noteSpeakMode(mode: SpeakMode): void {
  if (mode !== "off") lastSpeakMode = mode;
}

/** Forgets the recorded lines and the last speak mode (tests; a new page starts empty). */
export function resetSystemLines(): void {
  systemLineStore.setState({ startedAtUnixMs: null, lines: [] });
  lastSpeakMode = null;
}

let stopRecorder: (() => void) | null = null;

/**
 * Starts the page's recorder of system lines (once per page; later calls do nothing) and
 * returns nothing: it runs for as long as the page lives.
 */
export function startSystemLineRecorder(): void {
  if (stopRecorder !== null) return;
  const initial = sessionStore.getState().state;
  if (initial !== null && initial.status !== "idle") noteSpeakMode(initial.channels.speakMode);
  stopRecorder = sessionStore.subscribe((s, before) => {
    if (s.state === before.state || s.state === null) return;
    if (s.state.status !== "idle") noteSpeakMode(s.state.channels.speakMode);
    recordSessionChange(before.state, s.state);
  });
}

/** Stops the recorder (tests). */
export function stopSystemLineRecorder(): void {
  stopRecorder?.();
  stopRecorder = null;
}
