// The update banner at the bottom of the sidebar and the update block of the About section.
import { useState } from "react";
import { Link } from "react-router";
import { useStore } from "zustand";
import { translate } from "../../i18n";
import { checkForUpdates, installUpdate, installVirtualMic, isWindows } from "../../runtime";
import { isActiveSession, notify, refreshDriverStatus, reportError, sessionStore, updateStore } from "../../state";
import { SettingsGroup, SettingsRow } from "../settings/rows";
import { bannerKind, updateHint } from "./model";

/** Installs the downloaded update; the application restarts into it. */
async function runInstallUpdate(): Promise<void> {
  try {
    await installUpdate();
  } catch (failure) {
    reportError(failure);
  }
}

/** Asks the system to install the virtual-microphone driver again, then reads its status again. */
async function reinstallDriver(): Promise<void> {
  try {
    if (await installVirtualMic(translate("update.driver.prompt"))) notify(translate("update.driver.done"));
  } catch (failure) {
    reportError(failure);
  }
  await refreshDriverStatus();
}

function useSessionActive(): boolean {
  return useStore(sessionStore, (s) => isActiveSession(s.state));
}

/** The sidebar's notice of a ready or required update, or of a driver that needs reinstalling. */
export function UpdateBanner() {
  const update = useStore(updateStore, (s) => s.state);
  const driver = useStore(updateStore, (s) => s.driver);
  const active = useSessionActive();
  const kind = bannerKind(update, driver, isWindows());
  if (kind === null) return null;
  const restart = (
    <button type="button" className="link-button" data-control="restart" onClick={() => void runInstallUpdate()}>
      {translate("update.banner.restart")}
    </button>
  );
  if (kind.kind === "ready") {
    return (
      <div className="update-banner" data-kind="ready" data-testid="update-banner">
        <span>{translate("update.banner.ready")}</span>{" "}
        {active ? <span className="muted">{translate("update.banner.afterSession")}</span> : restart}
      </div>
    );
  }
  const required = kind.kind === "required";
  return (
    <div className="update-banner warning" data-kind={kind.kind} role={required ? "alert" : "status"} data-testid="update-banner">
      <span>{translate(required ? "update.banner.required" : "update.banner.driver")}</span>{" "}
      {required && kind.ready && !active ? (
        restart
      ) : (
        <Link to="/settings/update" className="link-button" data-control="openUpdate">
          {translate(required ? "update.banner.update" : "update.banner.reinstall")}
        </Link>
      )}
    </div>
  );
}

/** The About section's update block and driver row. */
export function UpdateSection() {
  const update = useStore(updateStore, (s) => s.state);
  const driver = useStore(updateStore, (s) => s.driver);
  const active = useSessionActive();
  const [reinstalling, setReinstalling] = useState(false);
  if (update === null) return null;

  const checkNow = async () => {
    try {
      updateStore.getState().set(await checkForUpdates());
    } catch (failure) {
      reportError(failure);
    }
  };
  const hint = updateHint(update, active);
  const ready = update.status === "ready";
  const checking = update.status === "checking";
  const notes = update.available?.notes ?? "";
  const showDriver = driver !== null && driver.bundledVersion !== null && !isWindows();

  return (
    <SettingsGroup title={translate("update.settings.title")} testId="update-section">
      <SettingsRow
        label={translate("update.settings.current", { version: update.currentVersion })}
        hint={hint === null ? undefined : <span data-testid="update-hint">{hint}</span>}
      >
        {ready ? (
          <button type="button" className="primary" disabled={active} onClick={() => void runInstallUpdate()}>
            {translate("update.settings.restart")}
          </button>
        ) : (
          <button type="button" disabled={!update.enabled || checking || update.status === "downloading"} onClick={() => void checkNow()}>
            {translate(checking ? "update.settings.checking" : "update.settings.check")}
          </button>
        )}
      </SettingsRow>
      {update.available !== null && notes.trim() !== "" && (
        <div className="settings-notes">
          <h4>{translate("update.settings.notes")}</h4>
          <p>{notes}</p>
        </div>
      )}
      {showDriver && (
        <SettingsRow
          data="driver"
          label={translate("update.driver.label")}
          hint={
            driver.installedVersion === null
              ? translate("update.driver.notInstalled")
              : translate("update.driver.version", { installed: driver.installedVersion, bundled: driver.bundledVersion ?? "" }) +
                (driver.needsReinstall ? ` ${translate("update.driver.outdated")}` : "")
          }
        >
          {driver.needsReinstall && (
            <button
              type="button"
              disabled={reinstalling}
              onClick={() => {
                setReinstalling(true);
                void reinstallDriver().finally(() => setReinstalling(false));
              }}
            >
              {translate("update.driver.reinstall")}
            </button>
          )}
        </SettingsRow>
      )}
    </SettingsGroup>
  );
}
