// Feeds fill the containers from the application. Each feed subscribes to its events
// first and fetches second, so that an event always wins over an older fetched value.
// A feed is held by a count: the first holder starts it, further holders only count,
// and the last release drops the subscriptions (the containers keep their values).
import { useEffect, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import {
  getAccount,
  getActiveAlerts,
  getSessionSnapshot,
  getSettings,
  getUpdateState,
  onAccountChanged,
  onAppAlert,
  onAppAlertCleared,
  onSessionLevels,
  onSessionMetrics,
  onSessionSegment,
  onSessionState,
  onSettingsChanged,
  onUpdateState,
  type SessionLevels,
} from "../runtime";
import { accountStore, refreshDriverStatus, updateStore } from "./account";
import { alertStore, reportError } from "./alerts";
import { sessionStore } from "./session";
import { settingsStore } from "./settings";
import { followStartFailures } from "./startFailure";

type Release = () => void;

/** A feed that runs `start` for its first holder and the release `start` returned after its last. */
function countedFeed(start: () => Release[]): () => Release {
  let holders = 0;
  let releases: Release[] = [];
  return () => {
    holders += 1;
    if (holders === 1) releases = start();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      holders -= 1;
      if (holders === 0) {
        for (const release of releases) release();
        releases = [];
      }
    };
  };
}

export const retainSessionFeed = countedFeed(() => {
  const s = sessionStore.getState();
  const subscriptions = [
    onSessionState((state) => s.applyState(state)),
    onSessionSegment(({ segment }) => s.applySegment(segment)),
    onSessionMetrics((metrics) => s.applyMetrics(metrics)),
    sessionStore.subscribe((now, before) => followStartFailures(before.state, now.state)),
  ];
  getSessionSnapshot().then((snapshot) => s.applySnapshot(snapshot), reportError);
  return subscriptions;
});

/**
 * The session's levels, held apart from the session: they come about 15 times a second,
 * and only a view that draws a meter takes them (see `useSessionLevels`), so that a page
 * that draws none (the live view, the overlay, the tray) gets no event, and makes no
 * garbage, for them. The last release forgets the last levels: a meter drawn later
 * starts empty, not at a level of long ago.
 */
export const retainLevelsFeed = countedFeed(() => [
  onSessionLevels((levels) => sessionStore.getState().applyLevels(levels)),
  () => sessionStore.setState({ levels: null }),
]);

/**
 * A value of the session's levels, for a view that draws them: holds their feed while
 * mounted and the page is shown. A window closed to the tray while a meeting goes on
 * draws nothing, and its page takes no levels until it is shown again.
 */
export function useSessionLevels<T>(select: (levels: SessionLevels | null) => T): T {
  const shown = useSyncExternalStore(watchPageShown, pageShown);
  useEffect(() => (shown ? retainLevelsFeed() : undefined), [shown]);
  return useStore(sessionStore, (s) => select(s.levels));
}

const pageShown = () => document.visibilityState !== "hidden";

function watchPageShown(changed: () => void): () => void {
  document.addEventListener("visibilitychange", changed);
  return () => document.removeEventListener("visibilitychange", changed);
}

export const retainAlertFeed = countedFeed(() => {
  const a = alertStore.getState();
  const subscriptions = [onAppAlert((alert) => a.add(alert)), onAppAlertCleared((id) => a.clear(id))];
  getActiveAlerts().then((alerts) => {
    for (const alert of alerts) a.add(alert);
  }, reportError);
  return subscriptions;
});

export const retainSettingsFeed = countedFeed(() => {
  const subscriptions = [onSettingsChanged((settings) => settingsStore.getState().set(settings))];
  getSettings().then((settings) => {
    if (settingsStore.getState().settings === null) settingsStore.getState().set(settings);
  }, reportError);
  return subscriptions;
});

/**
 * Subscribes with `listen` and fetches with `fetch`; the fetched value is kept only when
 * no event has arrived before it. Returns the subscription's release.
 */
function eventBeforeFetch<T>(listen: (handler: (value: T) => void) => Release, fetch: () => Promise<T>, keep: (value: T) => void): Release {
  let eventArrived = false;
  const release = listen((value) => {
    eventArrived = true;
    keep(value);
  });
  fetch().then((value) => {
    if (!eventArrived) keep(value);
  }, reportError);
  return release;
}

export const retainAccountFeed = countedFeed(() => [
  eventBeforeFetch(onAccountChanged, getAccount, (state) => accountStore.getState().set(state)),
]);

export const retainUpdateFeed = countedFeed(() => {
  const subscriptions = [eventBeforeFetch(onUpdateState, getUpdateState, (state) => updateStore.getState().set(state))];
  void refreshDriverStatus();
  return subscriptions;
});
