// The last failed start of a session, kept for the page's life rather than in the view
// that asked: a start that fails after "starting" has already moved the window to the
// live view, so the view that pressed Start is gone when the failure arrives.
import { create } from "zustand";
import { normalizeError, type AppError, type SessionState } from "../runtime";

export interface StartFailureState {
  /** Why the last start failed; null when it did not, after the next start or a dismissal. */
  error: AppError | null;
}

export const startFailureStore = create<StartFailureState>()(() => ({ error: null }));

/** Keeps a failed start's reply (any failure value). */
export function noteStartFailure(failure: unknown): void {
  startFailureStore.setState({ error: normalizeError(failure) });
}

/** Forgets the failed start: a new start is under way, or the user dismissed it. */
export function clearStartFailure(): void {
  startFailureStore.setState({ error: null });
}

/**
 * Follows the published session state, whichever start it was (a page's button, the
 * tray, a hotkey): a start under way forgets the last failure, and one that falls back
 * from "starting" to idle with `lastError` is a failed start. Replies and events come in
 * either order; the failure is what the reply or the idle state says, whichever is last.
 */
export function followStartFailures(previous: SessionState | null, next: SessionState | null): void {
  if (next === null || previous?.status === next.status) return;
  if (next.status === "starting") clearStartFailure();
  else if (previous?.status === "starting" && next.status === "idle" && next.lastError !== null) noteStartFailure(next.lastError);
}
