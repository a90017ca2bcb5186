// The settings view's groups and rows: a label with an optional hint, and the row's control.
import type { ReactNode } from "react";

export function SettingsGroup({ title, children, testId }: { title?: string; children: ReactNode; testId?: string }) {
  return (
    <section className="settings-group" data-testid={testId}>
      {title !== undefined && <h3>{title}</h3>}
      {children}
    </section>
  );
}

export function SettingsRow({ label, hint, children, data }: { label: ReactNode; hint?: ReactNode; children?: ReactNode; data?: string }) {
  return (
    <div className="settings-row" data-row={data}>
      <div className="settings-row-text">
        <div className="settings-row-label">{label}</div>
        {hint !== undefined && hint !== null && <div className="settings-row-hint">{hint}</div>}
      </div>
      {children !== undefined && <div className="settings-row-control">{children}</div>}
    </div>
  );
}
