// Title areas that move the window: a press starts moving it, a double press
// maximizes or restores it. The application's window kit does both.
import type { MouseEvent, PointerEvent } from "react";
import { windowHelpers } from "../../runtime";

const report = (what: string) => (failure: unknown) => console.warn(`[window] ${what} failed`, failure);

export interface DragRegionHandlers {
  onPointerDown(event: PointerEvent<HTMLElement>): void;
  onDoubleClick(event: MouseEvent<HTMLElement>): void;
}

// Presses on controls inside the region (a button, a link) are theirs, not the region's.
const onRegionItself = (event: { target: EventTarget; currentTarget: EventTarget }) => event.target === event.currentTarget;

const handlers: DragRegionHandlers = {
  onPointerDown(event) {
    if (event.button !== 0 || !onRegionItself(event)) return;
    windowHelpers.startDragging().catch(report("moving the window"));
  },
  onDoubleClick(event) {
    if (!onRegionItself(event)) return;
    windowHelpers.toggleMaximize().catch(report("maximizing the window"));
  },
};

/** The handlers to spread on a drag region. */
export function useDragRegion(): DragRegionHandlers {
  return handlers;
}
