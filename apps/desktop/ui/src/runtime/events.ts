// One subscribe function per application event; each returns its unsubscribe function
// at once (see listenEvent). Payload types are refined where a page reads them.
import { listenEvent as on } from "./client";
import { eventNames as e } from "./names";

type Handler<P> = (payload: P) => void;

export const onSessionState = <P = unknown>(h: Handler<P>) => on(e.sessionState, h);
export const onSessionSegment = <P = unknown>(h: Handler<P>) => on(e.sessionSegment, h);
export const onSessionLevels = <P = unknown>(h: Handler<P>) => on(e.sessionLevels, h);
export const onSessionMetrics = <P = unknown>(h: Handler<P>) => on(e.sessionMetrics, h);
export const onAppAlert = <P = unknown>(h: Handler<P>) => on(e.appAlert, h);
export const onAppAlertCleared = <P = unknown>(h: Handler<P>) => on(e.appAlertCleared, h);
export const onMeetingDetected = <P = unknown>(h: Handler<P>) => on(e.meetingDetected, h);
export const onSettingsChanged = <P = unknown>(h: Handler<P>) => on(e.settingsChanged, h);
export const onAccessibilityChanged = <P = unknown>(h: Handler<P>) => on(e.accessibilityChanged, h);
export const onAppNavigate = <P = unknown>(h: Handler<P>) => on(e.appNavigate, h);
export const onAccountChanged = <P = unknown>(h: Handler<P>) => on(e.accountChanged, h);
export const onUpdateState = <P = unknown>(h: Handler<P>) => on(e.updateState, h);
export const onMeetingUpdated = <P = unknown>(h: Handler<P>) => on(e.meetingUpdated, h);
export const onTraySelected = <P = unknown>(h: Handler<P>) => on(e.traySelected, h);
/** The tray is about to open its menu; the event carries nothing. */
export const onTrayOpening = (h: () => void) => on(e.trayOpening, () => h());
