// A window over a long server-side list: it holds at most `maxHeld` items, loads pages
// before or after what it holds, and drops the far end as it grows. One load runs at a
// time; a first-page load (after the list's inputs change) makes every older reply stale.
import type { AppError } from "../../runtime";

export type LoadDirection = "first" | "before" | "after";

export interface PageLimits {
  pageSize: number;
  maxHeld: number;
}

export const meetingListLimits: PageLimits = { pageSize: 50, maxHeld: 300 };
export const transcriptLimits: PageLimits = { pageSize: 100, maxHeld: 400 };

export interface PagedWindow<T> {
  /** The list index of the first held item. */
  offset: number;
  items: readonly T[];
  total: number;
  /** The first page has arrived. */
  ready: boolean;
  status: "loading" | "idle" | "error";
  error: AppError | null;
  /** The direction of the running or failed load; null when none. */
  pending: LoadDirection | null;
  /** Bumped by each first-page load; replies of older generations are dropped. */
  generation: number;
}

export interface PageRequest {
  offset: number;
  limit: number;
}

export interface PageReply<T> {
  items: readonly T[];
  total: number;
}

export function emptyWindow<T>(): PagedWindow<T> {
  return { offset: 0, items: [], total: 0, ready: false, status: "idle", error: null, pending: null, generation: 0 };
}

export const hasBefore = (w: PagedWindow<unknown>) => w.offset > 0;
export const hasAfter = (w: PagedWindow<unknown>) => w.offset + w.items.length < w.total;

/**
 * Starts a load in `direction`: the window while it runs and the page to ask for, or null
 * when the load cannot start (another runs, or nothing lies that way). A first-page load
 * always starts.
 */
export function startLoad<T>(w: PagedWindow<T>, direction: LoadDirection, limits: PageLimits): { window: PagedWindow<T>; request: PageRequest } | null {
  if (direction === "first") {
    return {
      window: { ...emptyWindow<T>(), status: "loading", pending: "first", generation: w.generation + 1 },
      request: { offset: 0, limit: limits.pageSize },
    };
  }
  if (w.status === "loading") return null;
  if (direction === "before") {
    if (!hasBefore(w)) return null;
    const offset = Math.max(0, w.offset - limits.pageSize);
    return { window: { ...w, status: "loading", pending: "before" }, request: { offset, limit: w.offset - offset } };
  }
  if (!hasAfter(w)) return null;
  return { window: { ...w, status: "loading", pending: "after" }, request: { offset: w.offset + w.items.length, limit: limits.pageSize } };
}

/** The direction a retry repeats: the failed one, or the first page when nothing has arrived. */
export function retryDirection(w: PagedWindow<unknown>): LoadDirection {
  if (!w.ready) return "first";
  return w.pending ?? "after";
}

/** Takes in a reply of the load started in `generation`; an older generation's reply changes nothing. */
export function receivePage<T>(w: PagedWindow<T>, generation: number, direction: LoadDirection, reply: PageReply<T>, limits: PageLimits): PagedWindow<T> {
  if (generation !== w.generation || w.pending !== direction || w.status !== "loading") return w;
  const done = { ready: true, status: "idle" as const, error: null, pending: null, total: reply.total };
  if (direction === "first") return { ...w, ...done, offset: 0, items: reply.items.slice(0, limits.maxHeld) };
  if (direction === "before") {
    return {
      ...w,
      ...done,
      items: [...reply.items, ...w.items].slice(0, limits.maxHeld),
      offset: Math.max(0, w.offset - reply.items.length),
    };
  }
  const joined = [...w.items, ...reply.items];
  const excess = Math.max(0, joined.length - limits.maxHeld);
  return { ...w, ...done, items: joined.slice(excess), offset: w.offset + excess };
}

/** Records a failed load of `generation`; the held items stay and the direction is kept for the retry. */
export function failLoad<T>(w: PagedWindow<T>, generation: number, direction: LoadDirection, error: AppError): PagedWindow<T> {
  if (generation !== w.generation || w.pending !== direction || w.status !== "loading") return w;
  return { ...w, status: "error", error };
}
