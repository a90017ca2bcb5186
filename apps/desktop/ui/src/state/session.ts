// The session as the page mirrors it: state, subtitle lines, levels and metrics.
import { create } from "zustand";
import type { Segment, SessionLevels, SessionMetrics, SessionSnapshot, SessionState } from "../runtime";

/** The most lines the page keeps; older ones are dropped from the front. */
export const maxSegments = 1000;

export interface SessionStoreState {
  /** False until the first snapshot has been applied. */
  ready: boolean;
  state: SessionState | null;
  /** Ordered by `startMs`, at most `maxSegments`. */
  segments: Segment[];
  /**
   * For partial lines: how many UTF-16 code units at the start of the shown target
   * text are unchanged since the line's previous version (the rest is drawn as tentative).
   */
  stableLength: Record<string, number>;
  metrics: SessionMetrics | null;
  levels: SessionLevels | null;
  applySnapshot(snapshot: SessionSnapshot): void;
  applyState(state: SessionState): void;
  applySegment(segment: Segment): void;
  applyLevels(levels: SessionLevels): void;
  applyMetrics(metrics: SessionMetrics): void;
}

/** The target text a line shows: the polished one when there is one. */
export function shownTarget(segment: Segment): string {
  return segment.polishedTarget ?? segment.targetText;
}

/** Length of the common beginning of two texts, in UTF-16 code units. */
export function commonPrefixLength(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i += 1;
  return i;
}

/**
 * Puts a line into the list: in place when its id is known, else appended, sorting by
 * `startMs` (stable) only when it starts before the current last line; then drops the
 * oldest lines beyond the cap. Returns a new list.
 */
export function mergeSegment(segments: readonly Segment[], segment: Segment): Segment[] {
  const at = segments.findIndex((s) => s.id === segment.id);
  if (at >= 0) {
    const next = [...segments];
    next[at] = segment;
    return next;
  }
  const next = [...segments, segment];
  const last = segments[segments.length - 1];
  if (last !== undefined && (last.startMs ?? 0) > (segment.startMs ?? 0)) {
    next.sort((a, b) => (a.startMs ?? 0) - (b.startMs ?? 0));
  }
  return next.length > maxSegments ? next.slice(next.length - maxSegments) : next;
}

export const sessionStore = create<SessionStoreState>()((set) => ({
  ready: false,
  state: null,
  segments: [],
  stableLength: {},
  metrics: null,
  levels: null,

  // Events that came before the snapshot win: its lines are merged, and its state and
  // metrics only fill what is still empty.
  applySnapshot: (snapshot) =>
    set((s) => {
      let segments = s.segments;
      for (const segment of snapshot.recentSegments) {
        if (!segments.some((known) => known.id === segment.id)) segments = mergeSegment(segments, segment);
      }
      return {
        ready: true,
        segments,
        state: s.state ?? snapshot.state,
        metrics: s.metrics ?? snapshot.metrics,
      };
    }),

  // A new session starts with no lines; a session that ends (start time null) keeps its
  // lines on screen.
  applyState: (state) =>
    set((s) => (beginsSession(s.state, state) ? { state, segments: [], stableLength: {} } : { state })),

  applySegment: (segment) =>
    set((s) => {
      const stableLength = { ...s.stableLength };
      if (segment.stability === "final") {
        delete stableLength[segment.id];
      } else {
        const previous = s.segments.find((known) => known.id === segment.id);
        const before = previous === undefined ? "" : shownTarget(previous);
        const now = shownTarget(segment);
        stableLength[segment.id] = before === now ? (s.stableLength[segment.id] ?? 0) : commonPrefixLength(before, now);
      }
      return { stableLength, segments: mergeSegment(s.segments, segment) };
    }),

  applyLevels: (levels) => set({ levels }),
  applyMetrics: (metrics) => set({ metrics }),
}));

/** Whether a session is under way: starting, live or paused. */
export function isActiveSession(state: SessionState | null | undefined): boolean {
  return state != null && (state.status === "live" || state.status === "paused" || state.status === "starting");
}

/**
 * Whether `next` begins another session than the state before it: a start after a state
 * that was not under way (the lines of the last meeting are gone while the start waits),
 * or a new start time. The first state a page learns begins nothing.
 */
export function beginsSession(previous: SessionState | null, next: SessionState): boolean {
  if (previous === null) return false;
  if (next.status === "starting" && !isActiveSession(previous)) return true;
  return next.startedAtUnixMs !== null && next.startedAtUnixMs !== previous.startedAtUnixMs;
}
