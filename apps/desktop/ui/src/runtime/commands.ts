// One function per application command. Each sends the argument object exactly as the
// application expects it and resolves with the reply; a failure rejects with an
// AppError (see invokeCommand). Reply types are refined where a page reads them.
import { invokeCommand as call } from "./client";
import { commandNames as c } from "./names";

export const getSessionSnapshot = <R = unknown>() => call<R>(c.getSessionSnapshot);
export const startSession = <R = unknown>(request: unknown) => call<R>(c.startSession, { request });
export const stopSession = <R = unknown>() => call<R>(c.stopSession);
export const pauseSession = <R = unknown>() => call<R>(c.pauseSession);
export const resumeSession = <R = unknown>() => call<R>(c.resumeSession);
export const setChannel = <R = unknown>(request: unknown) => call<R>(c.setChannel, { request });
export const setPushToTalk = <R = unknown>(pressed: boolean) => call<R>(c.setPushToTalk, { pressed });
/** The percentage is rounded to an integer and clamped to 0-100 before it is sent. */
export const setOriginalVolume = <R = unknown>(percent: number) =>
  call<R>(c.setOriginalVolume, { percent: Math.min(100, Math.max(0, Math.round(percent))) });
export const setLanguages = <R = unknown>(request: unknown) => call<R>(c.setLanguages, { request });
export const setOverlayVisible = <R = unknown>(visible: boolean) => call<R>(c.setOverlayVisible, { visible });
export const listMeetingApps = <R = unknown>() => call<R>(c.listMeetingApps);
export const getDeviceStatus = <R = unknown>() => call<R>(c.getDeviceStatus);
export const listOutputDevices = <R = unknown>() => call<R>(c.listOutputDevices);
export const getPermissions = <R = unknown>() => call<R>(c.getPermissions);
export const requestPermission = <R = unknown>(kind: string) => call<R>(c.requestPermission, { kind });
export const runAlertAction = <R = unknown>(request: unknown) => call<R>(c.runAlertAction, { request });
export const listMeetings = <R = unknown>(request: unknown) => call<R>(c.listMeetings, { request });
export const getMeeting = <R = unknown>(id: string) => call<R>(c.getMeeting, { id });
export const listMeetingSegments = <R = unknown>(request: unknown) => call<R>(c.listMeetingSegments, { request });
export const deleteMeeting = <R = unknown>(id: string) => call<R>(c.deleteMeeting, { id });
export const exportMeeting = <R = unknown>(request: unknown) => call<R>(c.exportMeeting, { request });
export const listGlossary = <R = unknown>(request: unknown) => call<R>(c.listGlossary, { request });
export const upsertGlossaryTerm = <R = unknown>(request: unknown) => call<R>(c.upsertGlossaryTerm, { request });
export const deleteGlossaryTerm = <R = unknown>(id: string) => call<R>(c.deleteGlossaryTerm, { id });
export const importGlossaryCsv = <R = unknown>(request: unknown) => call<R>(c.importGlossaryCsv, { request });
export const getSettings = <R = unknown>() => call<R>(c.getSettings);
export const updateSettings = <R = unknown>(settings: unknown) => call<R>(c.updateSettings, { settings });
export const getProviderStatus = <R = unknown>() => call<R>(c.getProviderStatus);
export const saveProviderCredential = <R = unknown>(request: unknown) =>
  call<R>(c.saveProviderCredential, { request });
export const getActiveAlerts = <R = unknown>() => call<R>(c.getActiveAlerts);
/** Without a route the main window is only shown; `route` is sent as null. */
export const showMainWindow = <R = unknown>(route?: string | null) =>
  call<R>(c.showMainWindow, { route: route ?? null });
export const setTrayMenu = <R = unknown>(request: unknown) => call<R>(c.setTrayMenu, { request });
export const setHotkey = <R = unknown>(request: unknown) => call<R>(c.setHotkey, { request });
export const suspendHotkeys = <R = unknown>(suspended: boolean) => call<R>(c.suspendHotkeys, { suspended });
export const quitApp = <R = unknown>() => call<R>(c.quitApp);
export const logUiError = <R = unknown>(line: string) => call<R>(c.logUiError, { line });
export const getAccessibilityPrefs = <R = unknown>() => call<R>(c.getAccessibilityPrefs);
export const setActionItemDone = <R = unknown>(request: unknown) => call<R>(c.setActionItemDone, { request });
export const openSystemSettings = <R = unknown>(kind: string) => call<R>(c.openSystemSettings, { kind });
export const installVirtualMic = <R = unknown>(prompt: boolean) => call<R>(c.installVirtualMic, { prompt });
/** Four items when the caller gives no limit. */
export const listOpenActionItems = <R = unknown>(limit?: number) =>
  call<R>(c.listOpenActionItems, { limit: limit ?? 4 });
export const getAccount = <R = unknown>() => call<R>(c.getAccount);
export const signIn = <R = unknown>() => call<R>(c.signIn);
export const cancelSignIn = <R = unknown>() => call<R>(c.cancelSignIn);
export const signOut = <R = unknown>(request: unknown) => call<R>(c.signOut, { request });
export const refreshAccount = <R = unknown>() => call<R>(c.refreshAccount);
export const openAccountPage = <R = unknown>(page: string) => call<R>(c.openAccountPage, { page });
export const getUpdateState = <R = unknown>() => call<R>(c.getUpdateState);
export const checkForUpdates = <R = unknown>() => call<R>(c.checkForUpdates);
export const installUpdate = <R = unknown>() => call<R>(c.installUpdate);
export const getDriverStatus = <R = unknown>() => call<R>(c.getDriverStatus);
export const refreshMeetingSummary = <R = unknown>(id: string) => call<R>(c.refreshMeetingSummary, { id });
export const requestMeetingSummary = <R = unknown>(id: string) => call<R>(c.requestMeetingSummary, { id });
