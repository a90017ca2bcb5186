// The main window: the account gate, the route table, the sidebar and the frame every
// view is drawn in, with the rules that move the user between routes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { HashRouter, Navigate, NavLink, Route, Routes, useLocation, useNavigate, type NavigateOptions } from "react-router";
import { useStore } from "zustand";
import { translate } from "../../i18n";
import { getDeviceStatus, isWindows, onAppNavigate, productInfo } from "../../runtime";
import { accountStore, alertStore, isActiveSession, sessionStore, settingsStore } from "../../state";
import { AccountRow, SignInScreen, useSignInClearsErrorNotices, useThisRunOnlyNotice } from "../account/AccountViews";
import { OnboardingPage } from "../onboarding/Onboarding";
import { LiveView } from "../live/LiveView";
import { EndedPage } from "../ended/EndedPage";
import { GlossaryView } from "../glossary/GlossaryView";
import { MeetingsView } from "../meetings/MeetingsView";
import { HomeView } from "../home/HomeView";
import { MeetingPage } from "../meetings/MeetingPage";
import { SettingsView } from "../settings/SettingsView";
import { UpdateBanner } from "../update/UpdateViews";
import { startSystemLineRecorder } from "../live/systemLines";
import { CornerAlertCards, CriticalAlertDialog, NoticeStack } from "../alerts/AlertViews";
import { cornerAlerts } from "../alerts/presentation";
import { useSessionClock } from "../shared/time";
import { useDragRegion } from "./dragRegion";
import { PageFrame } from "./PageFrame";
import { createOnboardingGate, createSessionRedirects, recordLocation, rememberedEndedPage, type RouterPort } from "./routes";
import { Icon } from "../shared/Icon";

/** The main window's page. */
export function MainPage() {
  return (
    <PageFrame kind="main">
      <HashRouter>
        <MainShell />
      </HashRouter>
    </PageFrame>
  );
}

/**
 * The router as the route rules see it; stable across renders, always reading the current
 * path. A navigation through it counts at once, before the router draws the new route:
 * two session states in a row ("starting", then idle from a failed start) must see the
 * live view the first one opened.
 */
function useRouterPort(): RouterPort & { go(path: string, options?: NavigateOptions): void } {
  const location = useLocation();
  const navigate = useNavigate();
  const pathname = useRef(location.pathname);
  const rendered = useRef(location);
  if (rendered.current !== location) {
    rendered.current = location;
    pathname.current = location.pathname;
  }
  const latestNavigate = useRef(navigate);
  latestNavigate.current = navigate;
  const port = useRef<RouterPort & { go(path: string, options?: NavigateOptions): void }>(null);
  port.current ??= {
    pathname: () => pathname.current,
    navigate: (path) => port.current?.go(path),
    go: (path, options) => {
      pathname.current = path.split(/[?#]/)[0] ?? path;
      void latestNavigate.current(path, options);
    },
  };
  return port.current;
}

/**
 * Keeps the visited locations and the remembered ended page, and at start reopens a
 * remembered ended page when the window starts at Home.
 */
function useRouteBookkeeping(router: ReturnType<typeof useRouterPort>): void {
  const location = useLocation();
  const started = useRef(false);
  useEffect(() => {
    if (!started.current) {
      started.current = true;
      const remembered = rememberedEndedPage();
      if (remembered !== null && location.pathname === "/") {
        router.go(remembered, { replace: true });
        return;
      }
    }
    recordLocation(location.pathname, location.search);
  }, [location, router]);
}

/** Follows the shell's navigation requests; the live view is replaced rather than kept in history. */
function useNavigationRequests(router: ReturnType<typeof useRouterPort>): void {
  useEffect(() => onAppNavigate((route) => router.go(route, { replace: router.pathname() === "/live" })), [router]);
}

function useSessionRedirects(router: RouterPort): void {
  useEffect(() => {
    startSystemLineRecorder();
    const redirects = createSessionRedirects(router);
    redirects.onStatus(sessionStore.getState().state?.status ?? null);
    const unsubscribe = sessionStore.subscribe((s) => redirects.onStatus(s.state?.status ?? null));
    return () => {
      unsubscribe();
      redirects.dispose();
    };
  }, [router]);
}

function useOnboardingGate(router: RouterPort): void {
  useEffect(() => {
    const gate = createOnboardingGate(router);
    gate(settingsStore.getState().settings?.onboardingDone);
    return settingsStore.subscribe((s) => gate(s.settings?.onboardingDone));
  }, [router]);
}

/** The user's microphone, named in the critical alerts; null when unknown. */
function useMicrophoneName(): string | null {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getDeviceStatus().then(
      (status) => {
        if (live) setName(status.microphone.name);
      },
      () => console.warn("[main] device status unavailable for alert copy"),
    );
    return () => {
      live = false;
    };
  }, []);
  return name;
}

function MainShell() {
  const router = useRouterPort();
  useRouteBookkeeping(router);
  useNavigationRequests(router);
  useSessionRedirects(router);
  useOnboardingGate(router);
  const micName = useMicrophoneName();
  useThisRunOnlyNotice();
  useSignInClearsErrorNotices();
  const account = useStore(accountStore, (s) => s.state);

  // The screens before the account is known or signed in show their failures too.
  if (account === null || account.status === "loading")
    return (
      <WithNotices>
        <BlankWindow />
      </WithNotices>
    );
  if (account.status === "signedOut" || account.status === "waiting") {
    return (
      <WithNotices>
        <SignInScreen account={account} />
      </WithNotices>
    );
  }
  return (
    <Routes>
      <Route
        path="/onboarding"
        element={<OnboardingFrame micName={micName} />}
      />
      <Route path="*" element={<ShellFrame micName={micName} />} />
    </Routes>
  );
}

/**
 * A page with the notices below it, and the alert cards above it when given: both take
 * room of their own rather than lie over the page, so they never cover its controls.
 */
function WithNotices({ children, cards }: { children: ReactNode; cards?: ReactNode }) {
  return (
    <div className="notice-frame">
      {cards}
      <div className="notice-frame-page">{children}</div>
      <NoticeStack />
    </div>
  );
}

/** The first-run guide, kept still while the cards above it come and go (as the shell's pages are). */
function OnboardingFrame({ micName }: { micName: string | null }) {
  const location = useLocation();
  const column = useRef<HTMLDivElement>(null);
  useSteadyScrolledPage(column, location.pathname);
  return (
    <WithNotices cards={<OnboardingAlertCards />}>
      <OnboardingPage ref={column} />
      <CriticalAlertDialog micName={micName} />
    </WithNotices>
  );
}

/**
 * The corner cards over the first-run guide, which has no sidebar and no drag strip of its
 * own above them: while cards show, a strip above them still moves the window (and keeps
 * them clear of the window's own buttons).
 */
function OnboardingAlertCards() {
  const drag = useDragRegion();
  const shown = useStore(alertStore, (s) => cornerAlerts(s.alerts).length > 0);
  if (!shown) return null;
  return (
    <>
      {!isWindows() && <div className="shell-drag-strip" {...drag} />}
      <CornerAlertCards hidden={false} />
    </>
  );
}

/** While the account is unknown: nothing but a surface that moves the window. */
function BlankWindow() {
  return <div className="blank-window" data-testid="blank-window" {...useDragRegion()} />;
}

/** A built route's view in the frame the shell and its tests know routes by. */
function ViewFrame({ name, children }: { name: string; children: ReactNode }) {
  return (
    <div className="route-view" data-testid="route" data-route={name}>
      {children}
    </div>
  );
}

/**
 * Keeps the page still on the screen while what lies above its scrolling column grows or
 * shrinks: an alert card raised or cleared, or a card laid out anew (its text changed, a
 * font loaded, the window narrowed). The column's top moves, so its scroll offset moves by
 * as much, and a press the user is about to make lands on what they aimed at wherever the
 * page can scroll that far. One piece serves the shell's content column and the first-run
 * guide's own scrolling box. The top is checked whenever the column or anything above it
 * changes size (a resize observation comes after layout and before the paint, so the moved
 * page is never drawn) and after every change of the alerts (which adds or removes the
 * cards' band itself). The offset is the one the user last scrolled to: a column that grows
 * has already been pulled back to its new end by then, and that scroll is not the user's.
 */
function useSteadyScrolledPage(column: { current: HTMLElement | null }, pathname: string): void {
  const alerts = useStore(alertStore, (s) => s.alerts);
  const last = useRef<{ top: number; offset: number; pathname: string } | null>(null);
  const path = useRef(pathname);
  path.current = pathname;
  const keep = useCallback(() => {
    const element = column.current;
    if (element === null) return;
    const top = element.getBoundingClientRect().top;
    // Another page (Home hides the cards) starts where it starts: only the same page is kept still.
    const before = last.current;
    if (before !== null && before.pathname === path.current && top !== before.top) element.scrollTop = before.offset + top - before.top;
    last.current = { top, offset: element.scrollTop, pathname: path.current };
  }, [column]);
  useEffect(() => {
    const element = column.current;
    if (element === null) return;
    const scrolled = () => {
      // The user's scrolling only: one the browser made as the column moved is undone by `keep`.
      const before = last.current;
      if (before !== null && element.getBoundingClientRect().top === before.top) before.offset = element.scrollTop;
    };
    element.addEventListener("scroll", scrolled, { passive: true });
    return () => element.removeEventListener("scroll", scrolled);
  }, [column]);
  useLayoutEffect(() => {
    keep();
    const element = column.current;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(keep);
    observer.observe(element);
    // What lies above the column: its earlier siblings, and those of each box it sits in
    // (the first-run guide scrolls inside the page box, the cards are beside that box).
    for (let box: Element | null = element; box !== null && box !== document.body; box = box.parentElement)
      for (let above = box.previousElementSibling; above !== null; above = above.previousElementSibling) observer.observe(above);
    return () => observer.disconnect();
  }, [alerts, pathname, column, keep]);
}

function ShellFrame({ micName }: { micName: string | null }) {
  const location = useLocation();
  const windows = isWindows();
  const drag = useDragRegion();
  const column = useRef<HTMLDivElement>(null);
  useSteadyScrolledPage(column, location.pathname);
  return (
    <div className="shell">
      <Sidebar />
      <div className="shell-main">
        {!windows && <div className="shell-drag-strip" {...drag} />}
        {/* Between the drag strip and the page, at the column's end: the cards never cover a control. */}
        <CornerAlertCards hidden={location.pathname === "/"} />
        <div className="shell-content" ref={column}>
          <Routes>
            <Route path="/" element={<ViewFrame name="home"><HomeView /></ViewFrame>} />
            <Route
              path="/live"
              element={
                <div className="route-view live-route" data-testid="route" data-route="live">
                  <LiveView />
                </div>
              }
            />
            <Route path="/meetings" element={<ViewFrame name="meetings"><MeetingsView /></ViewFrame>} />
            <Route path="/meetings/:id" element={<ViewFrame name="meeting"><MeetingPage /></ViewFrame>} />
            <Route
              path="/meetings/:id/ended"
              element={<ViewFrame name="ended"><EndedPage mode="ended" /></ViewFrame>}
            />
            <Route
              path="/meetings/:id/summary"
              element={<ViewFrame name="summary"><EndedPage mode="summary" /></ViewFrame>}
            />
            <Route
              path="/glossary"
              element={<ViewFrame name="glossary"><GlossaryView /></ViewFrame>}
            />
            <Route path="/settings" element={<ViewFrame name="settings"><SettingsView /></ViewFrame>} />
            <Route path="/settings/:section" element={<ViewFrame name="settings"><SettingsView /></ViewFrame>} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </div>
        {/* Below the content column, beside the sidebar: the notices never cover a control. */}
        <NoticeStack />
      </div>
      <CriticalAlertDialog micName={micName} />
    </div>
  );
}

function Sidebar() {
  const drag = useDragRegion();
  return (
    <aside className="sidebar">
      <div className={isWindows() ? "sidebar-spacer windows" : "sidebar-spacer"} {...drag} />
      <div className="sidebar-wordmark" {...drag}>
        {productInfo.displayName}
      </div>
      <nav aria-label={translate("nav.label")}>
        <LiveEntry />
        <NavEntry to="/" end label={translate("nav.home")} />
        <NavEntry to="/meetings" label={translate("nav.meetings")} />
        <NavEntry to="/glossary" label={translate("nav.glossary")} />
      </nav>
      <div className="sidebar-bottom">
        <UpdateBanner />
        <AccountRow
          settingsLink={
            <NavLink to="/settings" className="account-row-settings" aria-label={translate("nav.settings")} title={translate("nav.settings")}>
              <Icon name="gear" />
            </NavLink>
          }
        />
      </div>
    </aside>
  );
}

function NavEntry({ to, label, end }: { to: string; label: ReactNode; end?: boolean }) {
  return (
    <NavLink to={to} end={end} className={({ isActive }) => (isActive ? "nav-entry active" : "nav-entry")}>
      {label}
    </NavLink>
  );
}

/** The running session's entry, above the others while a session is under way. */
function LiveEntry() {
  const state = useStore(sessionStore, (s) => s.state);
  const clock = useSessionClock(state?.startedAtUnixMs);
  if (!isActiveSession(state)) return null;
  const paused = state?.status === "paused";
  return (
    <>
      <NavEntry
        to="/live"
        label={
          <>
            <span className="status-dot" data-state={paused ? "idle" : "ok"} />
            <span>{translate(paused ? "nav.paused" : "nav.live")}</span>
            {clock !== null && <span className="nav-clock">{clock}</span>}
          </>
        }
      />
      <div className="nav-separator" role="separator" />
    </>
  );
}
