// How a page starts: error hooks, root classes, title, then the page inside the root
// component that applies the interface language and the accessibility preferences.
import { StrictMode, useEffect, useRef, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { useStore } from "zustand";
import { isLocaleLoaded, loadLocale, onTableLoaded, resolveLocale, setLocale, type UiLocale } from "../i18n";
import { DevPanel } from "../preview/DevPanel";
import {
  accessibilityFromMediaQueries,
  applyAccessibilityClasses,
  applyRootClasses,
  getAccessibilityPrefs,
  installErrorHooks,
  onAccessibilityChanged,
  productInfo,
} from "../runtime";
import { retainAccountFeed, retainAlertFeed, retainSessionFeed, retainSettingsFeed, retainUpdateFeed } from "./feeds";
import { settingsStore } from "./settings";

/** Mounts a page into the document's #root element. */
export function mountPage(Page: ComponentType, title?: string): void {
  installErrorHooks();
  applyRootClasses();
  document.title = title === undefined ? productInfo.displayName : `${title} · ${productInfo.displayName}`;
  const container = document.getElementById("root");
  if (container === null) throw new Error("#root is missing from the HTML entry");
  createRoot(container).render(
    <StrictMode>
      <WindowRoot>
        <Page />
      </WindowRoot>
      <DevPanel />
    </StrictMode>,
  );
}

const loadFailures = new Set<UiLocale>();

function requestTables(locale: UiLocale): void {
  loadLocale(locale).catch((failure: unknown) => {
    // One message per language; the page stays in the language it shows.
    if (loadFailures.has(locale)) return;
    loadFailures.add(locale);
    console.error(`[ui] string table for ${locale} unavailable`, failure);
  });
}

/**
 * The root of every page. It shows the page in the interface language of the
 * settings; the container's identity is the language, so a change of language
 * re-creates the whole view tree in the new one (the state containers stay).
 * A language's tables are fetched on first use; until they arrive the page stays in
 * the language it already shows (at the very start: shows nothing).
 */
export function WindowRoot({ children }: { children: ReactNode }) {
  const uiLanguage = useStore(settingsStore, (s) => s.settings?.uiLanguage ?? "");
  const wanted = resolveLocale(uiLanguage);
  const loaded = useSyncExternalStore(onTableLoaded, () => isLocaleLoaded(wanted));
  const shown = useRef<UiLocale | null>(null);
  if (loaded) shown.current = wanted;
  const locale = shown.current;
  if (locale !== null) setLocale(locale);

  useEffect(() => {
    if (!loaded) requestTables(wanted);
  }, [loaded, wanted]);

  useEffect(() => {
    applyAccessibilityClasses(accessibilityFromMediaQueries());
    const releases = [retainSessionFeed(), retainAlertFeed(), retainSettingsFeed(), retainAccountFeed(), retainUpdateFeed()];
    let eventArrived = false;
    const unsubscribe = onAccessibilityChanged((prefs) => {
      eventArrived = true;
      applyAccessibilityClasses(prefs);
    });
    getAccessibilityPrefs().then(
      (prefs) => {
        if (!eventArrived) applyAccessibilityClasses(prefs);
      },
      () => console.warn("[ui] accessibility prefs unavailable; keeping the media-query guess"),
    );
    return () => {
      unsubscribe();
      for (const release of releases) release();
    };
  }, []);

  if (locale === null) return null;
  return (
    <div className="window-root" key={locale}>
      {children}
    </div>
  );
}
