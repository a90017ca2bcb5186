// A menu of actions: sections, separators, notes and items.
import { useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { cycleIndex, useDismiss } from "./dismiss";

export type MenuEntry =
  | { kind: "section"; label: string }
  | { kind: "separator" }
  | { kind: "note"; text: ReactNode }
  | {
      kind: "item";
      id: string;
      label: ReactNode;
      /** A second, smaller line. */
      detail?: ReactNode;
      /** Shown at the end of the row (a check, a key). */
      mark?: ReactNode;
      danger?: boolean;
      disabled?: boolean;
      run(): void;
    };

/** Distance a menu keeps from the window's sides, in pixels. */
export const menuMargin = 8;

/** How far to move a panel sideways so that it stays `margin` px inside a window `windowWidth` wide. */
export function sidewaysShift(left: number, width: number, windowWidth: number, margin = menuMargin): number {
  const overRight = left + width - (windowWidth - margin);
  if (overRight > 0) return Math.max(margin - left, -overRight);
  return left < margin ? margin - left : 0;
}

export interface MenuProps {
  /** The accessible name of the menu. */
  label: string;
  entries: readonly MenuEntry[];
  onClose(): void;
  className?: string;
  /** The control that opened the menu; presses on it are not presses outside (it closes the menu itself). */
  anchor?: RefObject<HTMLElement | null>;
}

/**
 * An open menu. It focuses its first enabled item; the arrow keys move among the enabled
 * items in a cycle; Escape or a press outside closes it; choosing an item runs it and closes.
 */
export function Menu({ label, entries, onClose, className, anchor }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [shift, setShift] = useState(0);
  useDismiss(ref, true, onClose, anchor);

  const items = () => [...(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])') ?? [])];

  useLayoutEffect(() => {
    const panel = ref.current;
    if (panel === null) return;
    items()[0]?.focus();
    const box = panel.getBoundingClientRect();
    setShift(sidewaysShift(box.left, box.width, window.innerWidth));
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const enabled = items();
    const at = enabled.indexOf(document.activeElement as HTMLElement);
    enabled[cycleIndex(at, event.key === "ArrowDown" ? 1 : -1, enabled.length)]?.focus();
  };

  return (
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      className={["menu", className].filter(Boolean).join(" ")}
      style={shift === 0 ? undefined : { transform: `translateX(${shift}px)` }}
      onKeyDown={onKeyDown}
    >
      {entries.map((entry, i) => {
        switch (entry.kind) {
          case "section":
            return (
              <div key={i} className="menu-section" role="presentation">
                {entry.label}
              </div>
            );
          case "separator":
            return <div key={i} className="menu-separator" role="separator" />;
          case "note":
            return (
              <div key={i} className="menu-note" role="note">
                {entry.text}
              </div>
            );
          case "item":
            return (
              <button
                key={entry.id}
                type="button"
                role="menuitem"
                tabIndex={-1}
                className={entry.danger === true ? "menu-item danger" : "menu-item"}
                aria-disabled={entry.disabled === true ? "true" : undefined}
                data-id={entry.id}
                onClick={() => {
                  if (entry.disabled === true) return;
                  entry.run();
                  onClose();
                }}
              >
                <span className="menu-item-label">{entry.label}</span>
                {entry.detail !== undefined && <span className="menu-item-detail">{entry.detail}</span>}
                {entry.mark !== undefined && <span className="menu-item-mark">{entry.mark}</span>}
              </button>
            );
        }
      })}
    </div>
  );
}
