// The session as the page mirrors it: state, subtitle lines, levels and metrics.
import { useState, useSyncExternalStore } from "react";
import { create, useStore } from "zustand";
import type { Segment, SessionLevels, SessionMetrics, SessionSnapshot, SessionState } from "../runtime";

/** The most lines the page keeps; older ones are dropped from the front. */
export const maxSegments = 1000;

export interface SessionStoreState {
  /** False until the first snapshot has been applied. */
  ready: boolean;
  state: SessionState | null;
  /**
   * Ordered by `startMs`, at most `maxSegments`. The store changes this list in place
   * (a long meeting's events would otherwise copy it whole each time) and counts each
   * change in `revision`; a new session, or a caller's `setState`, brings a new list.
   * Readers that draw from it also watch `revision` (see `useSegments`).
   */
  segments: Segment[];
  /** Raised by every change of `segments` made in place. */
  revision: number;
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

/** Length of the common beginning of two texts, in UTF-16 code units, ending between whole characters of `b`. */
export function commonPrefixLength(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i += 1;
  return wholeCharacterBoundary(b, i);
}

// What the reader sees as one character: a letter with its marks, an emoji sequence
// joined by zero-width joiners, a flag, a surrogate pair.
const characters = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/**
 * The offset itself when it falls between two characters of `text`, else the start of the
 * character it would cut (a character is never cut in two).
 */
export function wholeCharacterBoundary(text: string, offset: number): number {
  if (offset <= 0 || offset >= text.length) return offset;
  return characters.segment(text).containing(offset)?.index ?? offset;
}

/** What one merge changed: the lines that left the list and the one that came in. */
export interface SegmentChange {
  removed: readonly Segment[];
  added: Segment;
  /** The line came in place of the one removed (same id), not as a new one. */
  replaced: boolean;
}

/** The position of the line with this id, searched from the newest end (where updates land). */
function indexOfId(segments: readonly Segment[], id: string): number {
  for (let i = segments.length - 1; i >= 0; i -= 1) if ((segments[i] as Segment).id === id) return i;
  return -1;
}

/**
 * Puts a line into the list, in place: it replaces the line with its id when there is
 * one, else it is appended, sorting by `startMs` (stable) only when it starts before the
 * current last line; then the oldest lines beyond the cap are dropped.
 */
export function mergeSegment(segments: Segment[], segment: Segment): SegmentChange {
  const at = indexOfId(segments, segment.id);
  if (at >= 0) {
    const removed = [segments[at] as Segment];
    segments[at] = segment;
    return { removed, added: segment, replaced: true };
  }
  const last = segments[segments.length - 1];
  segments.push(segment);
  if (last !== undefined && (last.startMs ?? 0) > (segment.startMs ?? 0)) {
    segments.sort((a, b) => (a.startMs ?? 0) - (b.startMs ?? 0));
  }
  const removed = segments.length > maxSegments ? segments.splice(0, segments.length - maxSegments) : [];
  return { removed, added: segment, replaced: false };
}

/**
 * Something kept up to date with the session's lines one change at a time (a running
 * count), instead of going over every line again on each event.
 */
export interface SegmentFold {
  /** Starts again from this whole list. */
  reset(segments: readonly Segment[]): void;
  add(segment: Segment): void;
  remove(segment: Segment): void;
  /** A line replaced by its newer version; without this, a removal and an addition. */
  replace?(previous: Segment, next: Segment): void;
}

const folds = new Map<SegmentFold, () => void>();

function tellFolds(change: SegmentChange) {
  for (const [fold, changed] of folds) {
    if (change.replaced && fold.replace !== undefined) {
      fold.replace(change.removed[0] as Segment, change.added);
    } else {
      // The new line first: a speaker whose last held line it pushes out still has lines
      // throughout (and keeps its number), and a line dropped as soon as it came (older
      // than every held one, the list full) leaves each fold as it was.
      fold.add(change.added);
      for (const gone of change.removed) fold.remove(gone);
    }
    changed();
  }
}

/**
 * Keeps `fold` up to date with the lines from now on (it starts from the current list);
 * `changed` runs after each change it took in. Returns the function that stops it.
 */
export function watchSegments(fold: SegmentFold, changed: () => void): () => void {
  fold.reset(sessionStore.getState().segments);
  folds.set(fold, changed);
  return () => {
    folds.delete(fold);
  };
}

export const sessionStore = create<SessionStoreState>()((set) => ({
  ready: false,
  state: null,
  segments: [],
  revision: 0,
  stableLength: {},
  metrics: null,
  levels: null,

  // Events that came before the snapshot win: its lines are merged, and its state and
  // metrics only fill what is still empty. The folds start again from the merged list,
  // as from a new one: its older lines come after the events' newer ones, and the
  // speakers' numbers go by first appearance among the lines, not by what came first.
  applySnapshot: (snapshot) =>
    set((s) => {
      let merged = 0;
      for (const segment of snapshot.recentSegments) {
        if (indexOfId(s.segments, segment.id) < 0) {
          mergeSegment(s.segments, segment);
          merged += 1;
        }
      }
      if (merged > 0) resetFolds(s.segments);
      return {
        ready: true,
        revision: s.revision + merged,
        state: s.state ?? snapshot.state,
        metrics: s.metrics ?? snapshot.metrics,
      };
    }),

  // A new session starts with no lines once it has started (a new start time); a start
  // that waits or fails, and a session that ends (start time null), keep the lines on
  // screen.
  applyState: (state) =>
    set((s) => (beginsSession(s.state, state) ? { state, segments: [], stableLength: {} } : { state })),

  applySegment: (segment) =>
    set((s) => {
      const stableLength = { ...s.stableLength };
      if (segment.stability === "final") {
        delete stableLength[segment.id];
      } else {
        const at = indexOfId(s.segments, segment.id);
        const before = at < 0 ? "" : shownTarget(s.segments[at] as Segment);
        const now = shownTarget(segment);
        stableLength[segment.id] = before === now ? (s.stableLength[segment.id] ?? 0) : commonPrefixLength(before, now);
      }
      tellFolds(mergeSegment(s.segments, segment));
      return { stableLength, revision: s.revision + 1 };
    }),

  applyLevels: (levels) => set({ levels }),
  applyMetrics: (metrics) => set({ metrics }),
}));

function resetFolds(segments: readonly Segment[]) {
  for (const [fold, changed] of folds) {
    fold.reset(segments);
    changed();
  }
}

// A new list (a new session, or one set from outside) starts every fold again.
sessionStore.subscribe((s, previous) => {
  if (s.segments !== previous.segments) resetFolds(s.segments);
});

/** A fold that also gives its current value (the same value until a change alters it). */
export interface ValueFold<T> extends SegmentFold {
  value(): T;
}

/** The value of a fold made by `make`, kept up to date with the session's lines. */
export function useSegmentFold<T>(make: () => ValueFold<T>): T {
  const [fold] = useState(() => {
    const made = make();
    made.reset(sessionStore.getState().segments);
    return { fold: made, subscribe: (changed: () => void) => watchSegments(made, changed) };
  });
  return useSyncExternalStore(fold.subscribe, () => fold.fold.value());
}

/** The session's lines for drawing: the list, and its revision so that a change in place draws again. */
export function useSegments(): { segments: readonly Segment[]; revision: number } {
  const segments = useStore(sessionStore, (s) => s.segments);
  const revision = useStore(sessionStore, (s) => s.revision);
  return { segments, revision };
}

/** Whether a session is under way: starting, live or paused. */
export function isActiveSession(state: SessionState | null | undefined): boolean {
  return state != null && (state.status === "live" || state.status === "paused" || state.status === "starting");
}

/**
 * Whether `next` begins another session than the state before it: a new start time (the
 * new session has started; until then the last meeting's lines stay, so a start that
 * fails leaves them in place). The first state a page learns begins nothing.
 */
export function beginsSession(previous: SessionState | null, next: SessionState): boolean {
  if (previous === null) return false;
  return next.startedAtUnixMs !== null && next.startedAtUnixMs !== previous.startedAtUnixMs;
}
