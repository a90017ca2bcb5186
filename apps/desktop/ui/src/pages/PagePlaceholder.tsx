import { useStore } from "zustand";
import { translate } from "../i18n";
import { isNative, type WindowLabel } from "../runtime";
import { alertStore, sessionStore } from "../state";

/**
 * What a page shows until its views exist: which window it is, how it reaches the
 * application, and the session status, alerts and notices from the shared state.
 */
export function PagePlaceholder({ window: label }: { window: WindowLabel }) {
  const status = useStore(sessionStore, (s) => s.state?.status ?? null);
  const alerts = useStore(alertStore, (s) => s.alerts);
  const notices = useStore(alertStore, (s) => s.notices);
  return (
    <main className="page-placeholder" data-window={label}>
      <p data-testid="window">{label}</p>
      <p data-testid="runtime">{isNative() ? "native" : "preview"}</p>
      <p data-testid="status">{status === null ? translate("common.loading") : translate(`status.${status}`)}</p>
      <ul data-testid="alerts">
        {alerts.map((alert) => (
          <li key={alert.id}>{alert.kind.kind}</li>
        ))}
      </ul>
      <ul data-testid="notices">
        {notices.map((notice) => (
          <li key={notice.id} data-tone={notice.tone}>
            {notice.text}
          </li>
        ))}
      </ul>
    </main>
  );
}
