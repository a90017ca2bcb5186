// One function per application command. Each sends the argument object exactly as the
// application expects it and resolves with the typed reply; a failure rejects with an
// AppError (see invokeCommand).
import { invokeCommand as call } from "./client";
import { commandNames as c } from "./names";
import type * as R from "./records";

export const getSessionSnapshot = () => call(c.getSessionSnapshot);
export const startSession = (request: R.StartSessionRequest) => call(c.startSession, { request });
export const stopSession = () => call(c.stopSession);
export const pauseSession = () => call(c.pauseSession);
export const resumeSession = () => call(c.resumeSession);
export const setChannel = (request: R.ChannelUpdate) => call(c.setChannel, { request });
export const setPushToTalk = (pressed: boolean) => call(c.setPushToTalk, { pressed });
/** The percentage is rounded to an integer and clamped to 0-100 before it is sent. */
export const setOriginalVolume = (percent: number) =>
  call(c.setOriginalVolume, { percent: Math.min(100, Math.max(0, Math.round(percent))) });
export const setLanguages = (request: R.LanguagePair) => call(c.setLanguages, { request });
export const setOverlayVisible = (visible: boolean) => call(c.setOverlayVisible, { visible });
export const listMeetingApps = () => call(c.listMeetingApps);
export const getDeviceStatus = () => call(c.getDeviceStatus);
export const listOutputDevices = () => call(c.listOutputDevices);
export const getPermissions = () => call(c.getPermissions);
export const requestPermission = (kind: R.PermissionKind) => call(c.requestPermission, { kind });
export const runAlertAction = (request: R.AlertActionRequest) => call(c.runAlertAction, { request });
export const listMeetings = (request: R.MeetingListQuery) => call(c.listMeetings, { request });
export const getMeeting = (id: string) => call(c.getMeeting, { id });
export const listMeetingSegments = (request: R.SegmentQuery) => call(c.listMeetingSegments, { request });
export const deleteMeeting = (id: string) => call(c.deleteMeeting, { id });
export const exportMeeting = (request: R.ExportMeetingRequest) => call(c.exportMeeting, { request });
export const listGlossary = (request: R.GlossaryQuery) => call(c.listGlossary, { request });
export const upsertGlossaryTerm = (request: R.GlossaryTermInput) => call(c.upsertGlossaryTerm, { request });
export const deleteGlossaryTerm = (id: string) => call(c.deleteGlossaryTerm, { id });
export const importGlossaryCsv = (request: R.ImportGlossaryRequest) => call(c.importGlossaryCsv, { request });
export const getSettings = () => call(c.getSettings);
export const updateSettings = (settings: R.Settings) => call(c.updateSettings, { settings });
export const getProviderStatus = () => call(c.getProviderStatus);
export const saveProviderCredential = (request: R.ProviderCredentialInput) =>
  call(c.saveProviderCredential, { request });
export const getActiveAlerts = () => call(c.getActiveAlerts);
/** Without a route the main window is only shown; `route` is sent as null. */
export const showMainWindow = (route?: string | null) => call(c.showMainWindow, { route: route ?? null });
export const setTrayMenu = (request: R.TrayMenu) => call(c.setTrayMenu, { request });
export const setHotkey = (request: R.HotkeyUpdate) => call(c.setHotkey, { request });
export const suspendHotkeys = (suspended: boolean) => call(c.suspendHotkeys, { suspended });
export const quitApp = () => call(c.quitApp);
export const logUiError = (line: string) => call(c.logUiError, { line });
export const getAccessibilityPrefs = () => call(c.getAccessibilityPrefs);
export const setActionItemDone = (request: R.ActionItemUpdate) => call(c.setActionItemDone, { request });
export const openSystemSettings = (kind: R.PermissionKind) => call(c.openSystemSettings, { kind });
/** `prompt` is the text the system's administrator prompt shows. */
export const installVirtualMic = (prompt: string) => call(c.installVirtualMic, { prompt });
/** Four items when the caller gives no limit. */
export const listOpenActionItems = (limit?: number) => call(c.listOpenActionItems, { limit: limit ?? 4 });
export const getAccount = () => call(c.getAccount);
export const signIn = () => call(c.signIn);
export const cancelSignIn = () => call(c.cancelSignIn);
export const signOut = (request: R.SignOutRequest) => call(c.signOut, { request });
export const refreshAccount = () => call(c.refreshAccount);
export const openAccountPage = (page: R.AccountPage) => call(c.openAccountPage, { page });
export const getUpdateState = () => call(c.getUpdateState);
export const checkForUpdates = () => call(c.checkForUpdates);
export const installUpdate = () => call(c.installUpdate);
export const getDriverStatus = () => call(c.getDriverStatus);
export const refreshMeetingSummary = (id: string) => call(c.refreshMeetingSummary, { id });
export const requestMeetingSummary = (id: string) => call(c.requestMeetingSummary, { id });
