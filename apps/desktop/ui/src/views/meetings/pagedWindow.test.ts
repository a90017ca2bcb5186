import { describe, expect, test } from "vitest";
import {
  emptyWindow,
  failLoad,
  hasAfter,
  hasBefore,
  meetingListLimits,
  receivePage,
  retryDirection,
  startLoad,
  type LoadDirection,
  type PageLimits,
  type PagedWindow,
} from "./pagedWindow";

const total = 700;
const server = (offset: number, limit: number) => ({
  items: Array.from({ length: Math.max(0, Math.min(limit, total - offset)) }, (_, i) => offset + i),
  total,
});

/** Runs one load to completion against the 700-item server; returns the window unchanged when it cannot start. */
function run(w: PagedWindow<number>, direction: LoadDirection, limits: PageLimits = meetingListLimits): PagedWindow<number> {
  const started = startLoad(w, direction, limits);
  if (started === null) return w;
  const { offset, limit } = started.request;
  return receivePage(started.window, started.window.generation, direction, server(offset, limit), limits);
}

/** The window is one unbroken run of the list starting at its offset. */
function expectContiguous(w: PagedWindow<number>) {
  w.items.forEach((item, i) => expect(item).toBe(w.offset + i));
}

describe("paged window", () => {
  test("scrolling through 700 items holds at most 300 and comes back to the start", () => {
    let w = run(emptyWindow<number>(), "first");
    expect(w).toMatchObject({ offset: 0, total: 700, ready: true, status: "idle", pending: null });
    expect(w.items).toHaveLength(50);
    for (let i = 0; i < 20; i += 1) {
      w = run(w, "after");
      expect(w.items.length).toBeLessThanOrEqual(300);
      expectContiguous(w);
    }
    expect(hasAfter(w)).toBe(false);
    expect(w.offset + w.items.length).toBe(700);
    expect(w.offset).toBe(400);
    for (let i = 0; i < 20; i += 1) {
      w = run(w, "before");
      expect(w.items.length).toBeLessThanOrEqual(300);
      expectContiguous(w);
    }
    expect(hasBefore(w)).toBe(false);
    expect(w.items).toHaveLength(300);
    expect(w.items[0]).toBe(0);
  });

  test("asks for the right pages in each direction", () => {
    let w = run(emptyWindow<number>(), "first");
    expect(startLoad(w, "before", meetingListLimits)).toBeNull();
    expect(startLoad(w, "after", meetingListLimits)?.request).toEqual({ offset: 50, limit: 50 });
    for (let i = 0; i < 6; i += 1) w = run(w, "after");
    expect(w.offset).toBe(50);
    // Going back asks only for what lies between the start and the window.
    expect(startLoad(w, "before", meetingListLimits)?.request).toEqual({ offset: 0, limit: 50 });
    w = { ...w, offset: 30, items: w.items.slice(0, 270).map((_, i) => 30 + i) };
    expect(startLoad(w, "before", meetingListLimits)?.request).toEqual({ offset: 0, limit: 30 });
  });

  test("one load at a time; a first-page load always starts", () => {
    const w = run(emptyWindow<number>(), "first");
    const running = startLoad(w, "after", meetingListLimits)!.window;
    expect(startLoad(running, "after", meetingListLimits)).toBeNull();
    expect(startLoad(running, "before", meetingListLimits)).toBeNull();
    expect(startLoad(running, "first", meetingListLimits)?.window.generation).toBe(running.generation + 1);
  });

  test("replies and failures of an older generation are dropped", () => {
    const w = run(emptyWindow<number>(), "first");
    const after = startLoad(w, "after", meetingListLimits)!.window;
    const reset = startLoad(after, "first", meetingListLimits)!.window;
    const stale = receivePage(reset, after.generation, "after", server(50, 50), meetingListLimits);
    expect(stale).toBe(reset);
    expect(failLoad(reset, after.generation, "after", { code: "x", message: "late" })).toBe(reset);
    const fresh = receivePage(reset, reset.generation, "first", { items: [9], total: 1 }, meetingListLimits);
    expect(fresh).toMatchObject({ items: [9], total: 1, offset: 0, ready: true });
  });

  test("a failure keeps the items and the direction, and a retry repeats it", () => {
    const w = run(emptyWindow<number>(), "first");
    const started = startLoad(w, "after", meetingListLimits)!.window;
    const failed = failLoad(started, started.generation, "after", { code: "io", message: "disk" });
    expect(failed).toMatchObject({ status: "error", pending: "after", error: { code: "io" } });
    expect(failed.items).toBe(w.items);
    expect(retryDirection(failed)).toBe("after");
    const recovered = run(failed, "after");
    expect(recovered).toMatchObject({ status: "idle", error: null, pending: null });
    expect(recovered.items).toHaveLength(100);

    const first = startLoad(emptyWindow<number>(), "first", meetingListLimits)!.window;
    const firstFailed = failLoad(first, first.generation, "first", { code: "io", message: "disk" });
    expect(retryDirection(firstFailed)).toBe("first");
  });

  test("a first page longer than the maximum is cut", () => {
    const limits = { pageSize: 10, maxHeld: 4 };
    const started = startLoad(emptyWindow<number>(), "first", limits)!.window;
    const w = receivePage(started, started.generation, "first", { items: [0, 1, 2, 3, 4, 5], total: 6 }, limits);
    expect(w.items).toEqual([0, 1, 2, 3]);
    expect(hasAfter(w)).toBe(true);
  });
});

describe("keyed paged window", () => {
  const keyed: PageLimits = { pageSize: 50, maxHeld: 100, keyOf: (n: number) => `item-${n}` };
  test("a first page found by time starts at its offset; later pages name the edge item and keep the counted total", () => {
    const started = startLoad(emptyWindow<number>(), "first", keyed)!;
    let w = receivePage(started.window, started.window.generation, "first", { items: [400, 401, 402], total, offset: 400 }, keyed);
    expect(w).toMatchObject({ offset: 400, total });

    const after = startLoad(w, "after", keyed)!;
    expect(after.request).toEqual({ offset: 403, limit: 50, after: "item-402", count: false });
    w = receivePage(after.window, after.window.generation, "after", { items: [403, 404], total: null }, keyed);
    expect(w.total).toBe(total);

    const before = startLoad(w, "before", keyed)!;
    expect(before.request).toEqual({ offset: 350, limit: 50, before: "item-400", count: false });
    w = receivePage(before.window, before.window.generation, "before", { items: Array.from({ length: 50 }, (_, i) => 350 + i), total: null }, keyed);
    expect(w).toMatchObject({ offset: 350, total });
    expectContiguous(w);
  });
});
