// The alerts and notices as the pages draw them: the blocking dialog, the corner cards
// and the notices stack.
import { useLayoutEffect, useRef } from "react";
import { useStore } from "zustand";
import { translate, translateElements } from "../../i18n";
import type { Alert } from "../../runtime";
import { alertStore, chooseAlertAction, noticeText, settingsStore, useAlertActing } from "../../state";
import { Dialog } from "../shared/Dialog";
import { defaultHotkeys } from "../../model/hotkeys";
import { formatHotkey } from "../shared/hotkeys";
import { cornerAlerts, firstCriticalAlert, presentAlert, type AlertButton, type AlertIcon } from "./presentation";
import { Icon, type IconName } from "../shared/Icon";

const alertIcons = {
  monitor: "monitor",
  micOff: "micOff",
  headphones: "headphones",
  mic: "mic",
  warning: "warning",
  key: "key",
} as const satisfies Readonly<Record<AlertIcon, IconName>>;

export function AlertIconMark({ icon }: { icon: AlertIcon }) {
  return (
    <span className="alert-icon" data-icon={icon}>
      <Icon name={alertIcons[icon]} />
    </span>
  );
}

function ActionButton({ alert, button, className }: { alert: Alert; button: AlertButton; className?: string }) {
  // Every button of the alert waits while one of its actions does.
  const acting = useAlertActing(alert.id);
  return (
    <button
      type="button"
      className={[button.primary ? "primary" : "plain", className].filter(Boolean).join(" ")}
      data-action={button.id}
      disabled={acting}
      onClick={() => void chooseAlertAction(alert, button.id)}
    >
      {button.label}
    </button>
  );
}

/**
 * The first critical alert as a modal dialog. Escape or a press outside runs the
 * alert's dismiss action when it has one; otherwise only its buttons close it.
 */
export function CriticalAlertDialog({ micName }: { micName: string | null }) {
  const alerts = useStore(alertStore, (s) => s.alerts);
  const acting = useStore(alertStore, (s) => s.acting);
  const alert = firstCriticalAlert(alerts);
  if (alert === null) return null;
  const busy = acting.includes(alert.id);
  const shown = presentAlert(alert, micName);
  const canDismiss = alert.actions.some((action) => action.id === "dismiss");
  const stacked = shown.actions.length >= 3;
  return (
    <Dialog
      key={alert.id}
      label={shown.title}
      className="critical-alert"
      role="alertdialog"
      busy={busy}
      onDismiss={canDismiss ? () => void chooseAlertAction(alert, "dismiss") : undefined}
    >
      <div className="critical-alert-content" data-alert-id={alert.id} data-tone={shown.tone} aria-busy={busy}>
        <div className="critical-alert-head">
          <AlertIconMark icon={shown.icon} />
          <h2>{shown.title}</h2>
        </div>
        <p className="critical-alert-body">{shown.body}</p>
        <div className={stacked ? "critical-alert-actions stacked" : "critical-alert-actions"}>
          {shown.actions.map((button, i) => (
            <ActionButton key={button.id} alert={alert} button={button} className={stacked && i >= 2 ? "small" : undefined} />
          ))}
        </div>
        {shown.footnote !== null && <p className="critical-alert-footnote">{shown.footnote}</p>}
      </div>
    </Dialog>
  );
}

/** One alert as a card; cards never name the microphone. */
export function AlertCard({ alert }: { alert: Alert }) {
  const shown = presentAlert(alert);
  const acting = useAlertActing(alert.id);
  // The default binding until the settings arrive.
  const pushToTalkKey = useStore(settingsStore, (s) => s.settings?.hotkeys.pushToTalk ?? defaultHotkeys.pushToTalk);
  return (
    <div
      className="alert-card"
      role={alert.severity === "error" ? "alert" : "status"}
      data-alert-id={alert.id}
      data-tone={shown.tone}
      aria-busy={acting}
    >
      <AlertIconMark icon={shown.icon} />
      <div className="alert-card-text">
        <p className="alert-card-title">
          {shown.title}
          {shown.meta !== null && <span className="alert-card-meta">{shown.meta}</span>}
        </p>
        <p className="alert-card-body">{shown.body}</p>
        {shown.holdToTalkHint && (
          <p className="alert-card-hint">{translateElements("channels.speak.holdToSpeak", { key: <kbd>{formatHotkey(pushToTalkKey)}</kbd> })}</p>
        )}
        {shown.footnote !== null && <p className="alert-card-footnote">{shown.footnote}</p>}
        <div className="alert-card-actions">
          {shown.actions.map((button) => (
            <ActionButton key={button.id} alert={alert} button={button} className="small" />
          ))}
        </div>
      </div>
    </div>
  );
}

/** Cards for the given alerts, in the order given (newest first). */
export function AlertCards({ alerts }: { alerts: readonly Alert[] }) {
  if (alerts.length === 0) return null;
  return (
    <div className="alert-cards">
      {alerts.map((alert) => (
        <AlertCard key={alert.id} alert={alert} />
      ))}
    </div>
  );
}

/** The main window's corner cards: the newest two non-critical alerts, none while `hidden`. */
export function CornerAlertCards({ hidden }: { hidden: boolean }) {
  const alerts = useStore(alertStore, (s) => s.alerts);
  return hidden ? null : <AlertCards alerts={cornerAlerts(alerts)} />;
}

/**
 * The page's notices, each with a close button, the newest last. Where the stack scrolls
 * (the main window caps its height), a new notice is scrolled into its view.
 */
export function NoticeStack() {
  const notices = useStore(alertStore, (s) => s.notices);
  const dismiss = useStore(alertStore, (s) => s.dismissNotice);
  const stack = useRef<HTMLDivElement>(null);
  const newest = notices.at(-1)?.id;
  useLayoutEffect(() => {
    const element = stack.current;
    if (element !== null && newest !== undefined) element.scrollTop = element.scrollHeight;
  }, [newest]);
  if (notices.length === 0) return null;
  return (
    <div className="notice-stack" ref={stack}>
      {notices.map((notice) => (
        <div key={notice.id} className="notice" data-tone={notice.tone} role={notice.tone === "error" ? "alert" : "status"}>
          <span className="notice-text">{noticeText(notice)}</span>
          <button type="button" className="notice-close" aria-label={translate("common.close")} onClick={() => dismiss(notice.id)}>
            <Icon name="close" />
          </button>
        </div>
      ))}
    </div>
  );
}
