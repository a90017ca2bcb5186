// How the overlay's window behaves: its controls hide while the pointer is away, and
// the window's height follows the bar.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FocusEvent, type RefObject } from "react";
import { windowHelpers } from "../../runtime";
import { reportError } from "../../state";

export interface AutoHideHandlers {
  onPointerEnter(): void;
  onPointerMove(): void;
  onPointerLeave(): void;
  onFocus(): void;
  onBlur(event: FocusEvent<HTMLElement>): void;
}

export interface AutoHide {
  shown: boolean;
  handlers: AutoHideHandlers;
}

/**
 * The controls start shown. Unless `forced` or `delayMs` is 0 or less, they hide
 * `delayMs` after the page is shown or the pointer (or keyboard focus) leaves the
 * bar, provided the pointer is not inside it then; the pointer entering or moving and
 * focus entering show them again.
 */
export function useAutoHideControls(delayMs: number, forced: boolean): AutoHide {
  const [hidden, setHidden] = useState(false);
  const inside = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef({ delayMs, forced });
  latest.current = { delayMs, forced };

  const cancel = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);

  const restart = useCallback(() => {
    cancel();
    const { delayMs: delay, forced: keep } = latest.current;
    if (keep || delay <= 0) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      if (!inside.current) setHidden(true);
    }, delay);
  }, [cancel]);

  // Shown when the page appears and whenever the rule changes (a panel opening, a new delay).
  useEffect(() => {
    setHidden(false);
    restart();
    return cancel;
  }, [delayMs, forced, restart, cancel]);

  const handlers = useRef<AutoHideHandlers>(null);
  handlers.current ??= {
    onPointerEnter() {
      inside.current = true;
      cancel();
      setHidden(false);
    },
    onPointerMove() {
      inside.current = true;
      setHidden(false);
    },
    onPointerLeave() {
      inside.current = false;
      restart();
    },
    onFocus() {
      cancel();
      setHidden(false);
    },
    onBlur(event) {
      // Focus moving between the bar's own controls is not leaving.
      if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
      restart();
    },
  };

  return { shown: forced || delayMs <= 0 || !hidden, handlers: handlers.current };
}

/**
 * Keeps the window as high as the element: measured (rounded up to whole pixels) when
 * shown and whenever its size changes, and applied with the bottom edge kept in place
 * when it differs from the height applied last and is not 0. Only while `enabled`.
 */
export function useWindowHeightFollows(ref: RefObject<HTMLElement | null>, enabled: boolean): void {
  const applied = useRef<number | null>(null);

  useLayoutEffect(() => {
    const element = ref.current;
    if (!enabled || element === null) return;
    const apply = () => {
      const height = Math.ceil(element.getBoundingClientRect().height);
      if (height === 0 || height === applied.current) return;
      applied.current = height;
      windowHelpers.setCurrentHeightKeepingBottom(height).catch(reportError);
    };
    apply();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(apply);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, enabled]);
}
