// The first-run guide's steps and the choices it makes without a view.
import type { MeetingApp, Segment } from "../../runtime";
import { isBrowser, meetingAppKey } from "../shared/meetingApps";

export const onboardingSteps = ["permissions", "device", "languages", "try", "connect"] as const;
export type OnboardingStep = (typeof onboardingSteps)[number];

/** Minutes shown as the time left while on a step. */
export const remainingMinutes: Readonly<Record<OnboardingStep, number>> = {
  permissions: 3,
  device: 3,
  languages: 2,
  try: 2,
  connect: 1,
};

/** The step a query names; the first step for anything else. */
export function stepFromQuery(value: string | null): OnboardingStep {
  return (onboardingSteps as readonly (string | null)[]).includes(value) ? (value as OnboardingStep) : "permissions";
}

export const connectTabs = ["zoom", "tencent", "feishu", "lark", "teams", "dingtalk", "meet", "other"] as const;
export type ConnectTab = (typeof connectTabs)[number];

/**
 * The tab to open on: that of the first app in a call, else the first producing audio,
 * else the first running app that is not a browser. A browser means a web meeting; an
 * app without a tab of its own (or no app) leaves the first tab.
 */
export function preselectedTab(apps: readonly MeetingApp[]): ConnectTab {
  const app =
    apps.find((a) => a.inCall) ?? apps.find((a) => a.producingAudio) ?? apps.find((a) => a.pid !== null && !isBrowser(a));
  if (app === undefined) return "zoom";
  if (isBrowser(app)) return "meet";
  const key = meetingAppKey(app.bundleId);
  return (connectTabs as readonly string[]).includes(key ?? "") ? (key as ConnectTab) : "zoom";
}

/** The newest final line of the user's own voice that was not there when the try-out opened. */
export function newestOwnLine(segments: readonly Segment[], before: ReadonlySet<string>): Segment | null {
  for (let i = segments.length - 1; i >= 0; i -= 1) {
    const segment = segments[i] as Segment;
    if (segment.stream === "me" && segment.stability === "final" && !before.has(segment.id)) return segment;
  }
  return null;
}

/** A text cut at every occurrence of `name`, each occurrence marked. */
export function markName(text: string, name: string): { text: string; name: boolean }[] {
  if (name === "") return [{ text, name: false }];
  const pieces: { text: string; name: boolean }[] = [];
  let from = 0;
  for (let at = text.indexOf(name); at >= 0; at = text.indexOf(name, from)) {
    if (at > from) pieces.push({ text: text.slice(from, at), name: false });
    pieces.push({ text: name, name: true });
    from = at + name.length;
  }
  if (from < text.length) pieces.push({ text: text.slice(from), name: false });
  return pieces;
}
