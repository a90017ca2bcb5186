// The alerts the application has raised and the page's own notices.
import { create, useStore } from "zustand";
import { translate, translateWithFallback, type StringKey } from "../i18n";
import { normalizeError, runAlertAction, type Alert, type AlertActionWord, type AppError } from "../runtime";
import { startFailureStore } from "./startFailure";

export type NoticeTone = "error" | "success" | "info";

export interface Notice {
  /** "notice-" and a counter that starts at 1 per page. */
  id: string;
  tone: NoticeTone;
  text: string;
  /** The failure an error notice shows; its text is read in the language of the moment. */
  error?: AppError;
  /** The string a notice shows, read in the language of the moment. */
  textKey?: StringKey;
}

/** At most this many notices are shown; a further one pushes out the oldest. */
export const maxNotices = 4;

/** How long a notice pushed with `notify` stays, in milliseconds. */
export const noticeLifetimeMs = 3200;

export interface AlertStoreState {
  /** Newest last. */
  alerts: Alert[];
  /** Oldest first, at most `maxNotices`. */
  notices: Notice[];
  /** The alerts whose chosen action waits for its reply (see chooseAlertAction). */
  acting: readonly string[];
  /** Adds an alert; one with the same id is replaced and moves to the end. */
  add(alert: Alert): void;
  clear(alertId: string): void;
  pushNotice(notice: { tone: NoticeTone; text: string; error?: AppError; textKey?: StringKey }): string;
  dismissNotice(id: string): void;
}

let noticeCounter = 0;

export const alertStore = create<AlertStoreState>()((set) => ({
  alerts: [],
  notices: [],
  acting: [],
  add: (alert) => set((s) => ({ alerts: [...s.alerts.filter((a) => a.id !== alert.id), alert] })),
  clear: (alertId) => set((s) => ({ alerts: s.alerts.filter((a) => a.id !== alertId) })),
  pushNotice: (notice) => {
    noticeCounter += 1;
    const id = `notice-${noticeCounter}`;
    set((s) => ({ notices: [...s.notices.slice(-(maxNotices - 1)), { id, ...notice }] }));
    return id;
  },
  dismissNotice: (id) => set((s) => ({ notices: s.notices.filter((n) => n.id !== id) })),
}));

/**
 * Whether the server refused the metered session because the account has no minutes
 * left: the meter keeps the server's reason as the message of its refusal.
 */
export function isOutOfMinutes(error: AppError): boolean {
  return error.code === "translation.unavailable" && error.message === "out_of_minutes";
}

/** The text the user sees for a command error: its code's text, else the generic one. */
export function errorText(error: AppError): string {
  if (isOutOfMinutes(error)) return translate("errors.translation.out_of_minutes");
  return translateWithFallback(`errors.${error.code}`, "errors.internal");
}

/**
 * The text of a notice as it reads now: a notice raised before the page's language was
 * known reads in the language the page has since switched to.
 */
export function noticeText(notice: Notice): string {
  if (notice.error !== undefined) return errorText(notice.error);
  return notice.textKey === undefined ? notice.text : translate(notice.textKey);
}

/** Shows a failure as an error notice that stays until dismissed. */
export function reportError(failure: unknown): void {
  errorNotice(normalizeError(failure));
}

// Logs the error and shows it as a notice; the notice's id. A failure already shown is not
// shown twice (a view that loads again, as all do when the page's language arrives, fails
// again the same way).
function errorNotice(error: AppError): string {
  console.error(`[ui] ${error.code}: ${error.message}`);
  const { notices, pushNotice } = alertStore.getState();
  const shown = notices.find((n) => n.error !== undefined && sameError(n.error, error));
  return shown?.id ?? pushNotice({ tone: "error", text: errorText(error), error });
}

/** Shows a notice that goes away by itself after `noticeLifetimeMs`. */
export function notify(text: string, tone: NoticeTone = "success"): void {
  const { pushNotice, dismissNotice } = alertStore.getState();
  const id = pushNotice({ tone, text });
  setTimeout(() => dismissNotice(id), noticeLifetimeMs);
}

// The error notice of the last failed restart, until it turns out to be (or not to be)
// the failure of the restart's new start.
let restartNotice: { id: string; error: AppError } | null = null;

const sameError = (a: AppError, b: AppError) => a.code === b.code && a.message === b.message;

/**
 * Shows a failed restart (a language change or "Restart translation" while a session
 * runs): stop, then a new start. When the new start failed, that failure is the start
 * failure the pages show already (see startFailureStore), which the user can close, so it
 * is not shown twice; any other failure is an error notice. The reply and the session
 * state that tells of the failed start come in either order: a notice shown first goes
 * again once the start failure turns out to be the same.
 */
export function reportRestartFailure(failure: unknown): void {
  const error = normalizeError(failure);
  const started = startFailureStore.getState().error;
  if (started !== null && sameError(started, error)) {
    console.error(`[ui] ${error.code}: ${error.message}`);
    return;
  }
  restartNotice = { id: errorNotice(error), error };
}

startFailureStore.subscribe(({ error }) => {
  if (restartNotice === null || error === null) return;
  if (sameError(restartNotice.error, error)) alertStore.getState().dismissNotice(restartNotice.id);
  restartNotice = null;
});

/**
 * Runs one of an alert's actions; the alert goes at once on success and stays on failure.
 * One action per alert at a time: a choice made while another waits for its reply is
 * ignored (it would stop and start the session again, say).
 */
export async function chooseAlertAction(alert: Alert, action: AlertActionWord): Promise<void> {
  if (alertStore.getState().acting.includes(alert.id)) return;
  alertStore.setState((s) => ({ acting: [...s.acting, alert.id] }));
  try {
    await runAlertAction({ alertId: alert.id, action });
    alertStore.getState().clear(alert.id);
  } catch (failure) {
    if (action === "restartTranslation") reportRestartFailure(failure);
    else reportError(failure);
  } finally {
    alertStore.setState((s) => ({ acting: s.acting.filter((id) => id !== alert.id) }));
  }
}

/** Whether an action chosen for the alert waits for its reply. */
export function useAlertActing(alertId: string): boolean {
  return useStore(alertStore, (s) => s.acting.includes(alertId));
}
