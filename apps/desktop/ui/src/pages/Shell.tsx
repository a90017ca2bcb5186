import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import {
  applyAccessibilityClasses,
  applyRootClasses,
  getAccessibilityPrefs,
  installErrorHooks,
  isNative,
  normalizeError,
  onAccessibilityChanged,
  productInfo,
  type AccessibilityPrefs,
  type AppError,
  type WindowLabel,
} from "../runtime";

/**
 * The bare frame of a page until its views exist: it shows that the page reaches the
 * application, with one command (the accessibility preferences) and their change event.
 */
export function Shell({ window: label }: { window: WindowLabel }) {
  const [reply, setReply] = useState<AccessibilityPrefs | null>(null);
  const [failure, setFailure] = useState<AppError | null>(null);
  const [lastEvent, setLastEvent] = useState<AccessibilityPrefs | null>(null);

  useEffect(() => {
    let live = true;
    const unsubscribe = onAccessibilityChanged<AccessibilityPrefs>((prefs) => {
      applyAccessibilityClasses(prefs);
      setLastEvent(prefs);
    });
    getAccessibilityPrefs<AccessibilityPrefs>().then(
      (prefs) => {
        if (!live) return;
        applyAccessibilityClasses(prefs);
        setReply(prefs);
      },
      (error: unknown) => live && setFailure(normalizeError(error)),
    );
    return () => {
      live = false;
      unsubscribe();
    };
  }, []);

  return (
    <main className="shell" data-window={label}>
      <h1>{productInfo.displayName}</h1>
      <dl>
        <dt>window</dt>
        <dd data-testid="window">{label}</dd>
        <dt>runtime</dt>
        <dd data-testid="runtime">{isNative() ? "native" : "preview"}</dd>
        <dt>get_accessibility_prefs</dt>
        <dd data-testid="reply">{reply ? JSON.stringify(reply) : failure ? `${failure.code}: ${failure.message}` : "…"}</dd>
        <dt>app:accessibility</dt>
        <dd data-testid="event">{lastEvent ? JSON.stringify(lastEvent) : "—"}</dd>
      </dl>
    </main>
  );
}

/** Mounts a page's shell into #root, after setting the root classes and the error hooks. */
export function mountShell(label: WindowLabel): void {
  applyRootClasses();
  installErrorHooks();
  const container = document.getElementById("root");
  if (container === null) throw new Error("page has no #root element");
  createRoot(container).render(
    <StrictMode>
      <Shell window={label} />
    </StrictMode>,
  );
}
