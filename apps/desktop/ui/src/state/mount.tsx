// How a page starts: error hooks, root classes, title, then the page inside the root
// component that applies the interface language and the accessibility preferences.
import { StrictMode, useEffect, useRef, useState, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { useStore } from "zustand";
import { defaultLocale, fallbackLocale, isLocaleLoaded, loadLocale, onTableLoaded, resolveLocale, setLocale, type UiLocale } from "../i18n";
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

/**
 * The root of every page. It shows the page in the interface language of the
 * settings; the container's identity is the language, so a change of language
 * re-creates the whole view tree in the new one (the state containers stay).
 * The default language and English are built in; another language's tables are
 * fetched on first use, and until they arrive the page stays in the language it
 * already shows. When they cannot be loaded the page shows English.
 */
export function WindowRoot({ children }: { children: ReactNode }) {
  const uiLanguage = useStore(settingsStore, (s) => s.settings?.uiLanguage ?? "");
  const wanted = resolveLocale(uiLanguage);
  const loaded = useSyncExternalStore(onTableLoaded, () => isLocaleLoaded(wanted));
  const [unavailable, setUnavailable] = useState<ReadonlySet<UiLocale>>(() => new Set());
  const shown = useRef<UiLocale>(defaultLocale);
  if (loaded) shown.current = wanted;
  else if (unavailable.has(wanted)) shown.current = fallbackLocale;
  const locale = shown.current;
  setLocale(locale);

  useEffect(() => {
    if (loaded) return;
    loadLocale(wanted).catch((failure: unknown) => {
      console.error(`[ui] string table for ${wanted} unavailable; falling back to ${fallbackLocale}`, failure);
      setUnavailable((before) => new Set(before).add(wanted));
    });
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

  return (
    <div className="window-root" key={locale}>
      {children}
    </div>
  );
}
