// A modal dialog.
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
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

/**
 * Focuses its first enabled control when it opens, keeps Tab inside itself, and gives
 * focus back to where it was when it closes.
 */
export function Dialog({ label, onDismiss, children, className, role = "dialog", busy = false }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, true, onDismiss);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const panel = ref.current;
    if (panel !== null) (focusableWithin(panel)[0] ?? panel).focus();
    return () => before?.focus();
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

  const onKeyDown = (event: KeyboardEvent) => {
    const panel = ref.current;
    if (event.key !== "Tab" || panel === null) return;
    const controls = focusableWithin(panel);
    const first = controls[0];
    const last = controls.at(-1);
    if (first === undefined || last === undefined) {
      event.preventDefault();
      return;
    }
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !panel.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !panel.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div className="dialog-backdrop">
      <div
        ref={ref}
        role={role}
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={["dialog", className].filter(Boolean).join(" ")}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
