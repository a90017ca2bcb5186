// A modal dialog.
import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { focusableWithin, useDismiss } from "./dismiss";

export interface DialogProps {
  /** The accessible name of the dialog. */
  label: string;
  /** Called on Escape or a press outside; without it the dialog only closes through its own controls. */
  onDismiss?: () => void;
  children: ReactNode;
  className?: string;
  /** "alertdialog" for a dialog that interrupts the user with an alert. */
  role?: "dialog" | "alertdialog";
  /** While true its controls wait (disabled): the dialog itself holds the focus meanwhile. */
  busy?: boolean;
}

// The modal dialogs open now, the most recently opened last: only that one holds the focus.
const openDialogs: object[] = [];

/**
 * Focuses its first enabled control when it opens, holds the focus whatever is pressed (a
 * press on the backdrop, Tab or Shift+Tab from anywhere: nothing behind it takes the
 * focus), and gives focus back to where it was when it closes.
 */
export function Dialog({ label, onDismiss, children, className, role = "dialog", busy = false }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  // Its place among the open dialogs, taken before any dialog's effects run (a dialog that
  // opens over another one holds the focus from the moment it takes it).
  const self = useRef({});
  const holds = () => openDialogs.at(-1) === self.current;
  useLayoutEffect(() => {
    const dialog = self.current;
    openDialogs.push(dialog);
    return () => void openDialogs.splice(openDialogs.indexOf(dialog), 1);
  }, []);
  // Only the dialog on top closes on Escape or a press outside it: a press on the one above
  // (its backdrop or its buttons) leaves a dialog below as it is.
  useDismiss(ref, true, onDismiss && (() => holds() && onDismiss()));

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const panel = ref.current;
    if (panel !== null) (focusableWithin(panel)[0] ?? panel).focus();
    return () => before?.focus();
  }, []);

  // Tab cycles through the enabled controls; with none (all wait) the panel keeps the focus.
  // Focus that got out of the panel (to a control behind it, or to the page's body) comes back.
  useEffect(() => {
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      const panel = ref.current;
      if (event.key !== "Tab" || panel === null || !holds()) return;
      const controls = focusableWithin(panel);
      const first = controls[0];
      const last = controls.at(-1);
      const active = document.activeElement;
      const inside = active !== null && panel.contains(active);
      if (first === undefined || last === undefined) {
        event.preventDefault();
        panel.focus();
      } else if (event.shiftKey && (active === first || !inside || active === panel)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !inside || active === panel)) {
        event.preventDefault();
        first.focus();
      }
    };
    const onFocusIn = (event: FocusEvent) => {
      const panel = ref.current;
      if (panel === null || !holds() || !(event.target instanceof Node) || panel.contains(event.target)) return;
      (focusableWithin(panel)[0] ?? panel).focus();
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn, true);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn, true);
    };
  }, []);

  // A control that is disabled loses the focus to the page behind: while busy the panel
  // keeps it, and its first enabled control takes it back once the wait is over.
  const wasBusy = useRef(false);
  useEffect(() => {
    const panel = ref.current;
    if (panel === null) return;
    const active = document.activeElement;
    const inside = active !== null && panel.contains(active);
    if (busy && (!inside || (active as HTMLButtonElement).disabled === true)) panel.focus();
    if (!busy && wasBusy.current && (!inside || active === panel)) (focusableWithin(panel)[0] ?? panel).focus();
    wasBusy.current = busy;
  }, [busy]);

  return (
    // A press on the backdrop leaves the focus where it is (it still dismisses, see useDismiss).
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) event.preventDefault();
      }}
    >
      <div ref={ref} role={role} aria-modal="true" aria-label={label} tabIndex={-1} className={["dialog", className].filter(Boolean).join(" ")}>
        {children}
      </div>
    </div>
  );
}
