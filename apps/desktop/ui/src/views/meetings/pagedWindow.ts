// A window over a long server-side list: it holds at most `maxHeld` items, loads pages
// before or after what it holds, and drops the far end as it grows. One load runs at a
// time; a first-page load (after the list's inputs change) makes every older reply stale.
import type { AppError, Segment } from "../../runtime";

export type LoadDirection = "first" | "before" | "after";

export interface PageLimits {
  pageSize: number;
  maxHeld: number;
  /**
   * An item's key. When given, a page before or after the held items names the edge
   * item instead of an offset (the server finds it through an index, at the same cost
   * at any depth) and asks for no count: the total is counted once, with the first page.
   */
  keyOf?: (item: never) => string;
}

export const meetingListLimits: PageLimits = { pageSize: 50, maxHeld: 300 };
export const transcriptLimits: PageLimits = { pageSize: 100, maxHeld: 400, keyOf: (segment: Segment) => segment.id };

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
  /** With `keyOf`: the page follows this item, or ends just before it; no count is asked for. */
  after?: string;
  before?: string;
  count?: false;
}

export interface PageReply<T> {
  items: readonly T[];
  /** Null when the request asked for no count: the window keeps the total it has. */
  total: number | null;
  /** Where a first page starts in the list, when not at 0 (a page found by time). */
  offset?: number;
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
  const keyOf = limits.keyOf as ((item: T) => string) | undefined;
  if (direction === "before") {
    if (!hasBefore(w)) return null;
    const offset = Math.max(0, w.offset - limits.pageSize);
    const first = w.items[0];
    const key = keyOf !== undefined && first !== undefined ? { before: keyOf(first), count: false as const } : {};
    return { window: { ...w, status: "loading", pending: "before" }, request: { offset, limit: w.offset - offset, ...key } };
  }
  if (!hasAfter(w)) return null;
  const last = w.items.at(-1);
  const key = keyOf !== undefined && last !== undefined ? { after: keyOf(last), count: false as const } : {};
  return { window: { ...w, status: "loading", pending: "after" }, request: { offset: w.offset + w.items.length, limit: limits.pageSize, ...key } };
}

/** The direction a retry repeats: the failed one, or the first page when nothing has arrived. */
export function retryDirection(w: PagedWindow<unknown>): LoadDirection {
  if (!w.ready) return "first";
  return w.pending ?? "after";
}

/** Takes in a reply of the load started in `generation`; an older generation's reply changes nothing. */
export function receivePage<T>(w: PagedWindow<T>, generation: number, direction: LoadDirection, reply: PageReply<T>, limits: PageLimits): PagedWindow<T> {
  if (generation !== w.generation || w.pending !== direction || w.status !== "loading") return w;
  const done = { ready: true, status: "idle" as const, error: null, pending: null, total: reply.total ?? w.total };
  if (direction === "first") return { ...w, ...done, offset: reply.offset ?? 0, items: reply.items.slice(0, limits.maxHeld) };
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
