// How an alert of the session engine reads and looks: texts, icon, tone and buttons.
import { hasText, translate, translateWithFallback, type StringKey } from "../../i18n";
import { productInfo, type Alert, type AlertActionWord, type ProviderKind, type Stream } from "../../runtime";
import { secondsText } from "../shared/time";

export type AlertIcon = "monitor" | "micOff" | "headphones" | "mic" | "warning" | "key";
export type AlertTone = "neutral" | "warning" | "error";

export interface AlertButton {
  id: AlertActionWord;
  primary: boolean;
  label: string;
}

export interface AlertPresentation {
  title: string;
  body: string;
  footnote: string | null;
  /** A short measure shown beside the title ("5.2 s"). */
  meta: string | null;
  icon: AlertIcon;
  tone: AlertTone;
  /** Shown as a blocking dialog in the main window. */
  critical: boolean;
  /** Shows the hold-to-talk hint with its key. */
  holdToTalkHint: boolean;
  actions: AlertButton[];
}

export const providerNames: Readonly<Record<ProviderKind, string>> = {
  openai: "OpenAI",
  gemini: "Gemini",
  qwen: "Qwen",
  seed: "Seed",
  mock: "Mock",
};

const providerName = (provider: ProviderKind) => providerNames[provider] ?? provider;

/** The user's text for an error code; the generic one for a code without its own text. */
const reasonText = (code: string) => translateWithFallback(`errors.${code}`, "errors.internal");

const streamIcon = (stream: Stream): AlertIcon => (stream === "me" ? "mic" : "headphones");

type Content = Omit<AlertPresentation, "actions" | "critical" | "holdToTalkHint" | "footnote" | "meta"> &
  Partial<Pick<AlertPresentation, "critical" | "holdToTalkHint" | "footnote" | "meta">>;

/** The meeting app an alert names; a generic wording when the engine gave no name. */
const appOrAny = (appName: string) => (appName !== "" ? appName : translate("alerts.virtualMicNotSelected.anyApp"));

// `micName` is the user's real microphone, when the caller knows it.
function content(alert: Alert, micName: string | null): Content {
  const kind = alert.kind;
  const t = (key: StringKey, params?: Record<string, string | number>) => translate(key, params);
  switch (kind.kind) {
    case "screenShareStarted":
      return { title: t("alerts.screenShareStarted.title"), body: t("alerts.screenShareStarted.body"), icon: "monitor", tone: "neutral" };
    case "virtualMicNotFed":
      return {
        title: t("alerts.virtualMicNotFed.title"),
        body: t("alerts.virtualMicNotFed.body", { app: kind.appName }),
        footnote: micName !== null ? t("alerts.virtualMicNotFed.footnoteNamed", { device: micName }) : t("alerts.virtualMicNotFed.footnote"),
        icon: "micOff",
        tone: "error",
        critical: true,
      };
    case "virtualMicNotSelected": {
      const app = appOrAny(kind.appName);
      return {
        title: t("alerts.virtualMicNotSelected.title", { app }),
        body: t("alerts.virtualMicNotSelected.body", { app }),
        icon: "mic",
        tone: "warning",
      };
    }
    case "virtualMicFeedSelected": {
      const app = appOrAny(kind.appName);
      return {
        title: t("alerts.virtualMicFeedSelected.title", { app }),
        body: t("alerts.virtualMicFeedSelected.body", { app, feed: productInfo.virtualFeedName }),
        icon: "headphones",
        tone: "warning",
      };
    }
    case "driverNotInstalled":
      return { title: t("alerts.driverNotInstalled.title"), body: t("alerts.driverNotInstalled.body"), icon: "mic", tone: "warning" };
    case "permissionMissing": {
      const systemAudio = kind.permission === "systemAudio";
      return {
        title: t(systemAudio ? "alerts.permissionMissing.systemAudio.title" : "alerts.permissionMissing.microphone.title"),
        body: t(systemAudio ? "alerts.permissionMissing.systemAudio.body" : "alerts.permissionMissing.microphone.body"),
        icon: systemAudio ? "headphones" : "mic",
        tone: "warning",
      };
    }
    case "speakingTooFast": {
      const me = kind.stream === "me";
      return {
        title: t(me ? "alerts.speakingTooFast.titleMe" : "alerts.speakingTooFast.titleThem"),
        body: t(me ? "alerts.speakingTooFast.bodyMe" : "alerts.speakingTooFast.bodyThem"),
        meta: secondsText(kind.lagMs),
        icon: streamIcon(kind.stream),
        tone: me ? "warning" : "neutral",
      };
    }
    case "echoDetected":
      return { title: t("alerts.echoDetected.title"), body: t("alerts.echoDetected.body"), icon: "mic", tone: "neutral", holdToTalkHint: true };
    case "providerFailed": {
      const me = kind.stream === "me";
      if (kind.code === "provider.unsupported") {
        return {
          title: t(me ? "alerts.providerUnsupported.titleMe" : "alerts.providerUnsupported.titleThem"),
          body: t(me ? "alerts.providerUnsupported.bodyMe" : "alerts.providerUnsupported.bodyThem", { provider: providerName(kind.provider) }),
          icon: streamIcon(kind.stream),
          tone: "warning",
        };
      }
      return {
        title: t(kind.stream === "them" ? "alerts.providerFailed.titleThem" : "alerts.providerFailed.titleMe"),
        body: t("alerts.providerFailed.body", { provider: providerName(kind.provider), reason: reasonText(kind.code) }),
        icon: "warning",
        tone: "error",
      };
    }
    case "providerNotConfigured":
      return { title: t("alerts.providerNotConfigured.title"), body: t("alerts.providerNotConfigured.body"), icon: "key", tone: "error" };
    case "audioDeviceFailed":
      return {
        title: t("alerts.audioDeviceFailed.title"),
        body: t("alerts.audioDeviceFailed.body", { reason: reasonText(kind.code) }),
        icon: "mic",
        tone: "error",
      };
    case "sessionStopped":
    case "translationStopped": {
      const signedOut = kind.code === "account.signed_out";
      const cause = signedOut ? "signedOut" : kind.code === "app.update_required" ? "updateRequired" : (kind.reason ?? "endedByServer");
      return {
        title: t(`alerts.translationStopped.${cause}.title`),
        body: t(`alerts.translationStopped.${cause}.body`),
        icon: signedOut ? "key" : "warning",
        tone: "error",
        critical: true,
      };
    }
    case "meetingCaptureFailed":
      return {
        title: t("alerts.meetingCaptureFailed.title", { app: kind.appName }),
        body: t("alerts.meetingCaptureFailed.body"),
        icon: "headphones",
        tone: "error",
      };
    default: {
      // A kind this page does not know (a newer application): still shown, plainly.
      const word = (kind as { kind: unknown }).kind;
      return {
        title: translateWithFallback(`alerts.${String(word)}.title`, "errors.internal"),
        body: "",
        icon: "warning",
        tone: alert.severity === "error" ? "error" : "warning",
      };
    }
  }
}

/**
 * A button's text: the kind's own wording when the tables have one, else the named
 * microphone for "use the real microphone" when it is known, else the common wording.
 */
export function actionLabel(kind: Alert["kind"]["kind"], action: AlertActionWord, micName: string | null = null): string {
  // The engine's sessionStopped shares the texts of translationStopped.
  const own = `alerts.${kind === "sessionStopped" ? "translationStopped" : kind}.${action}`;
  if (hasText(own)) return translateWithFallback(own, "alerts.actions.dismiss");
  if (action === "useRealMicrophone" && micName !== null) return translate("alerts.actions.useRealMicrophoneNamed", { device: micName });
  return translateWithFallback(`alerts.actions.${action}`, "alerts.actions.dismiss");
}

/** An alert as the pages show it; `micName` only where the microphone's name may be shown. */
export function presentAlert(alert: Alert, micName: string | null = null): AlertPresentation {
  const shown = content(alert, micName);
  return {
    footnote: null,
    meta: null,
    critical: false,
    holdToTalkHint: false,
    ...shown,
    actions: alert.actions.map((action) => ({ id: action.id, primary: action.primary, label: actionLabel(alert.kind.kind, action.id, micName) })),
  };
}

/** The alert the main window blocks on: the first critical one in the store. */
export function firstCriticalAlert(alerts: readonly Alert[]): Alert | null {
  return alerts.find((alert) => presentAlert(alert).critical) ?? null;
}

/** The corner cards: the newest two non-critical alerts, newest first. */
export function cornerAlerts(alerts: readonly Alert[]): Alert[] {
  return alerts.filter((alert) => !presentAlert(alert).critical).slice(-2).reverse();
}
