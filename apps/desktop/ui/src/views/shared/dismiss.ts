// Closing a floating panel (menu, popover, dialog) with Escape or a press outside it.
import { useEffect, useRef, type RefObject } from "react";

/**
 * While `active`, Escape or a pointer press outside `ref`'s element calls `onDismiss`.
 * Presses inside `anchor` (the control that opened the panel, which closes it itself)
 * do not count as outside.
 */
export function useDismiss(
  ref: RefObject<HTMLElement | null>,
  active: boolean,
  onDismiss: (() => void) | undefined,
  anchor?: RefObject<HTMLElement | null>,
): void {
  // The latest callback, without re-subscribing on every render.
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && dismiss.current !== undefined) {
        event.preventDefault();
        event.stopPropagation();
        dismiss.current();
      }
    };
    const onPointer = (event: PointerEvent | MouseEvent) => {
      const panel = ref.current;
      if (panel === null || !(event.target instanceof Node) || panel.contains(event.target)) return;
      if (anchor?.current?.contains(event.target) === true) return;
      dismiss.current?.();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
    };
  }, [ref, active, anchor]);
}

const focusableSelector = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

/** The element's controls that can take focus now, in document order. */
export function focusableWithin(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusableSelector)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.getAttribute("aria-disabled") !== "true",
  );
}

/** The index after `from` in a cycle of `count` (`step` 1 or −1); −1 for an empty cycle. */
export function cycleIndex(from: number, step: 1 | -1, count: number): number {
  if (count <= 0) return -1;
  if (from < 0) return step === 1 ? 0 : count - 1;
  return (from + step + count) % count;
}
