// Closing a floating panel (menu, popover, dialog) with Escape or a press outside it.
import { useEffect, useRef, type RefObject } from "react";

// The panels open now, the most recently opened last: Escape closes only the last one
// (a picker inside a popover closes first, the popover on the next Escape).
const openPanels: object[] = [];

/**
 * While `active`, Escape or a pointer press outside `ref`'s element calls `onDismiss`;
 * Escape only when no panel opened later is still open. Presses inside `anchor` (the
 * control that opened the panel, which closes it itself) do not count as outside. When
 * the panel closes and focus went down with it, focus goes back to `anchor`.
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
    const panel = {};
    openPanels.push(panel);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && dismiss.current !== undefined && openPanels.at(-1) === panel) {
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
      openPanels.splice(openPanels.indexOf(panel), 1);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
      const focused = document.activeElement;
      const lost = focused === null || focused === document.body || !focused.isConnected || ref.current?.contains(focused) === true;
      if (lost && anchor?.current?.isConnected === true) anchor.current.focus();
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
