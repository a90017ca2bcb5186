// One subscribe function per application event; each returns its unsubscribe function
// at once (see listenEvent) and hands the handler the event's typed payload.
import { listenEvent as on } from "./client";
import { eventNames as e, type EventName } from "./names";
import type { EventPayload } from "./protocol";

type Handler<E extends EventName> = (payload: EventPayload<E>) => void;

export const onSessionState = (h: Handler<typeof e.sessionState>) => on(e.sessionState, h);
export const onSessionSegment = (h: Handler<typeof e.sessionSegment>) => on(e.sessionSegment, h);
export const onSessionLevels = (h: Handler<typeof e.sessionLevels>) => on(e.sessionLevels, h);
export const onSessionMetrics = (h: Handler<typeof e.sessionMetrics>) => on(e.sessionMetrics, h);
export const onAppAlert = (h: Handler<typeof e.appAlert>) => on(e.appAlert, h);
export const onAppAlertCleared = (h: Handler<typeof e.appAlertCleared>) => on(e.appAlertCleared, h);
export const onMeetingDetected = (h: Handler<typeof e.meetingDetected>) => on(e.meetingDetected, h);
export const onSettingsChanged = (h: Handler<typeof e.settingsChanged>) => on(e.settingsChanged, h);
export const onAccessibilityChanged = (h: Handler<typeof e.accessibilityChanged>) => on(e.accessibilityChanged, h);
export const onAppNavigate = (h: Handler<typeof e.appNavigate>) => on(e.appNavigate, h);
export const onAccountChanged = (h: Handler<typeof e.accountChanged>) => on(e.accountChanged, h);
export const onUpdateState = (h: Handler<typeof e.updateState>) => on(e.updateState, h);
export const onMeetingUpdated = (h: Handler<typeof e.meetingUpdated>) => on(e.meetingUpdated, h);
export const onTraySelected = (h: Handler<typeof e.traySelected>) => on(e.traySelected, h);
/** The tray is about to open its menu; the event carries nothing. */
export const onTrayOpening = (h: () => void) => on(e.trayOpening, () => h());
