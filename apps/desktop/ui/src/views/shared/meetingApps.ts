// The meeting apps the application recognises, and the names the pages derive from them.
import { translate } from "../../i18n";
import { platform, type MeetingApp, type Platform } from "../../runtime";

export type MeetingAppKey =
  | "zoom" | "tencent" | "feishu" | "lark" | "teams" | "dingtalk" | "wecom" | "slack" | "discord"
  | "whatsapp" | "facetime" | "chrome" | "edge" | "safari" | "arc" | "firefox" | "brave";

/** Bundle id → app key. Several ids may share a key (old and new builds of one app). */
export const meetingAppCatalogue: Readonly<Record<string, MeetingAppKey>> = {
  "us.zoom.xos": "zoom",
  "com.tencent.meeting": "tencent",
  "com.electron.lark": "feishu",
  "com.larksuite.larkApp": "lark",
  "com.microsoft.teams2": "teams",
  "com.microsoft.teams": "teams",
  "com.alibaba.DingTalkMac": "dingtalk",
  "com.tencent.WeWorkMac": "wecom",
  "com.tinyspeck.slackmacgap": "slack",
  "com.hnc.Discord": "discord",
  "net.whatsapp.WhatsApp": "whatsapp",
  WhatsApp: "whatsapp",
  "com.apple.FaceTime": "facetime",
  "com.google.Chrome": "chrome",
  "com.microsoft.edgemac": "edge",
  "com.apple.Safari": "safari",
  "company.thebrowser.Browser": "arc",
  "org.mozilla.firefox": "firefox",
  "com.brave.Browser": "brave",
};

export const browserKeys: ReadonlySet<MeetingAppKey> = new Set(["chrome", "edge", "safari", "arc", "firefox", "brave"]);

const missingOnWindows: ReadonlySet<MeetingAppKey> = new Set(["facetime", "safari"]);

/** The catalogue's app key of a bundle id, or null for an app it does not know. */
export function meetingAppKey(bundleId: string): MeetingAppKey | null {
  return Object.hasOwn(meetingAppCatalogue, bundleId) ? (meetingAppCatalogue[bundleId] ?? null) : null;
}

/** The distinct app keys supported on a platform, in catalogue order. */
export function supportedMeetingApps(on: Platform = platform()): MeetingAppKey[] {
  const keys = new Set(Object.values(meetingAppCatalogue));
  return [...keys].filter((key) => on !== "windows" || !missingOnWindows.has(key));
}

/** The app's label when the catalogue knows it, else the name the system gives. */
export function meetingAppName(app: Pick<MeetingApp, "bundleId" | "name">): string {
  const key = meetingAppKey(app.bundleId);
  return key === null ? app.name : translate(`meetingApps.${key}`);
}

/** Whether the app is a web browser: it says so, or the catalogue knows it as one. */
export function isBrowser(app: Pick<MeetingApp, "bundleId" | "isBrowser">): boolean {
  const key = meetingAppKey(app.bundleId);
  return app.isBrowser || (key !== null && browserKeys.has(key));
}

/** "Zoom meeting", "Google Chrome web meeting"; a name that already says meeting stays as it is. */
export function meetingTitle(app: Pick<MeetingApp, "bundleId" | "name" | "isBrowser">): string {
  const name = meetingAppName(app);
  if (isBrowser(app)) return translate("common.webMeetingTitle", { app: name });
  if (name.endsWith("会议") || name.toLowerCase().endsWith("meeting")) return name;
  return translate("common.meetingTitle", { app: name });
}

/** The app to translate when the user has not chosen: the first in a call, else the first producing audio. */
export function autoPickMeetingApp<A extends Pick<MeetingApp, "inCall" | "producingAudio">>(apps: readonly A[]): A | null {
  return apps.find((app) => app.inCall) ?? apps.find((app) => app.producingAudio) ?? null;
}
