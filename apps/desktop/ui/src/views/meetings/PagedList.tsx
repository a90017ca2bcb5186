// The paged window as a hook, and the list that draws it: edges above and below the rows
// that load more as they come into view (or by their button), and scroll anchoring so the
// row under the user's eyes stays put when rows are added or dropped around it.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { translate } from "../../i18n";
import { normalizeError } from "../../runtime";
import { errorText } from "../../state";
import {
  emptyWindow,
  failLoad,
  hasAfter,
  hasBefore,
  receivePage,
  retryDirection,
  startLoad,
  type LoadDirection,
  type PageLimits,
  type PageReply,
  type PageRequest,
  type PagedWindow,
} from "./pagedWindow";

export interface PagedWindowHandle<T> {
  window: PagedWindow<T>;
  load(direction: LoadDirection): void;
  retry(): void;
}

/**
 * A paged window over `fetch`, reset to the first page whenever `inputs` (a key of the
 * list's inputs) changes. `beforeLoad` runs just before each load
 * of an earlier or later page starts.
 */
export function usePagedWindow<T>(
  fetch: (request: PageRequest) => Promise<PageReply<T>>,
  limits: PageLimits,
  inputs: string,
  beforeLoad?: () => void,
): PagedWindowHandle<T> {
  const [window, setWindow] = useState<PagedWindow<T>>(emptyWindow);
  const current = useRef(window);
  const latest = useRef({ fetch, limits, beforeLoad });
  latest.current = { fetch, limits, beforeLoad };

  const load = useCallback((direction: LoadDirection) => {
    const started = startLoad(current.current, direction, latest.current.limits);
    if (started === null) return;
    if (direction !== "first") latest.current.beforeLoad?.();
    const { generation } = started.window;
    const commit = (next: PagedWindow<T>) => {
      current.current = next;
      setWindow(next);
    };
    commit(started.window);
    latest.current.fetch(started.request).then(
      (reply) => commit(receivePage(current.current, generation, direction, reply, latest.current.limits)),
      (failure: unknown) => commit(failLoad(current.current, generation, direction, normalizeError(failure))),
    );
  }, []);

  useEffect(() => load("first"), [inputs, load]);

  const retry = useCallback(() => load(retryDirection(current.current)), [load]);
  return { window, load, retry };
}

/** The nearest ancestor that scrolls vertically and overflows; null means the document. */
export function scrollingContainer(from: HTMLElement | null): HTMLElement | null {
  for (let node = from?.parentElement ?? null; node !== null; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) return node;
  }
  return null;
}

interface Anchor {
  key: string;
  top: number;
}

const containerTop = (container: HTMLElement | null) => (container === null ? 0 : container.getBoundingClientRect().top);

/**
 * Scroll anchoring for a list whose rows carry `data-key`: `note()` records the first row
 * whose bottom is below the container's top; after the next draw the container scrolls by
 * how far that row moved.
 */
export function useScrollAnchor(list: RefObject<HTMLElement | null>, drawn: unknown): () => void {
  const anchor = useRef<Anchor | null>(null);
  const note = useCallback(() => {
    const root = list.current;
    if (root === null) return;
    const top = containerTop(scrollingContainer(root));
    for (const row of root.querySelectorAll<HTMLElement>("[data-key]")) {
      const box = row.getBoundingClientRect();
      if (box.bottom > top) {
        anchor.current = { key: row.dataset.key as string, top: box.top };
        return;
      }
    }
    anchor.current = null;
  }, [list]);

  useLayoutEffect(() => {
    const saved = anchor.current;
    const root = list.current;
    if (saved === null || root === null) return;
    const row = [...root.querySelectorAll<HTMLElement>("[data-key]")].find((r) => r.dataset.key === saved.key);
    if (row === undefined) return;
    anchor.current = null;
    const moved = row.getBoundingClientRect().top - saved.top;
    if (moved === 0) return;
    const container = scrollingContainer(root);
    if (container === null) globalThis.scrollBy({ top: moved, behavior: "instant" });
    else container.scrollBy({ top: moved, behavior: "instant" });
  }, [drawn, list]);
  return note;
}

interface EdgeProps {
  side: "before" | "after";
  handle: PagedWindowHandle<unknown>;
  /** The first page's loading and failure show at this edge too. */
  showsFirst?: boolean;
  /**
   * The edge does not load by coming into view (while the list is brought to a row of
   * its own choosing, which a load here would push away or drop).
   */
  held?: boolean;
}

/** An edge of the list: loads its side when it comes into view, with a button and the side's failure. */
export function ListEdge({ side, handle, showsFirst = false, held = false }: EdgeProps) {
  const { window: w, load, retry } = handle;
  const edge = useRef<HTMLDivElement>(null);
  const more = side === "before" ? hasBefore(w) : hasAfter(w);
  const mine = w.pending === side || (showsFirst && w.pending === "first");
  const failed = w.status === "error" && mine;
  const canLoad = w.ready && w.status === "idle" && more && !held;

  useEffect(() => {
    const node = edge.current;
    if (node === null || !canLoad || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) load(side);
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [canLoad, load, side]);

  if (failed) {
    return (
      <div className="list-edge" data-edge={side} data-state="error" ref={edge}>
        <span role="alert">{w.error !== null ? errorText(w.error) : translate("common.loadFailed")}</span>
        <button type="button" className="button secondary small" onClick={retry}>
          {translate("common.retry")}
        </button>
      </div>
    );
  }
  if (!more && !(mine && w.status === "loading")) return <div className="list-edge" data-edge={side} ref={edge} />;
  const label = mine && w.status === "loading" ? "common.loading" : side === "before" ? "common.loadEarlier" : "common.loadMore";
  return (
    <div className="list-edge" data-edge={side} ref={edge}>
      <button type="button" className="button ghost small" disabled={w.status === "loading"} onClick={() => load(side)}>
        {translate(label)}
      </button>
    </div>
  );
}

/** Rows between the two edges; each row is drawn by `row` and must carry `data-key`. */
export function PagedRows({ handle, children, className, label }: { handle: PagedWindowHandle<unknown>; children: ReactNode; className?: string; label?: string }) {
  return (
    <div className={className} aria-label={label}>
      <ListEdge side="before" handle={handle} />
      {children}
      <ListEdge side="after" handle={handle} showsFirst />
    </div>
  );
}
