// The first-run guide: permissions, the virtual microphone, languages, a try-out and
// connecting the meeting app, one step at a time, drawn without the sidebar.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode, type Ref } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { useStore } from "zustand";
import { textList, translate, translateElements, type ListKey, type StringKey } from "../../i18n";
import {
  getDeviceStatus,
  getPermissions,
  installVirtualMic,
  isNative,
  isWindows,
  listMeetingApps,
  openSystemSettings,
  productInfo,
  setPushToTalk,
  type DeviceStatus,
  type Language,
  type PermissionKind,
  type Permissions,
} from "../../runtime";
import { changeSettings, reportError, sessionStore, settingsStore, useSegments, useSessionLevels } from "../../state";
import { formatHotkey } from "../shared/hotkeys";
import { LanguageField } from "../shared/LanguagePicker";
import { languagePairText } from "../shared/languages";
import { LevelMeter } from "../shared/LevelMeter";
import { permissionApplies, requestPermissionFlow } from "../shared/permissions";
import { useDragRegion } from "../shell/dragRegion";
import { backTarget } from "../shell/routes";
import {
  connectTabs,
  markName,
  newestOwnLine,
  onboardingSteps,
  preselectedTab,
  remainingMinutes,
  stepFromQuery,
  type ConnectTab,
  type OnboardingStep,
} from "./steps";
import { Icon } from "../shared/Icon";

/** How often the device status is asked again while a step shows it, in milliseconds. */
export const devicePollMs = 2000;

const defaultPushToTalk = "Alt+Space";

const stepKey = (step: OnboardingStep, part: string) => `onboarding.steps.${step}.${part}` as StringKey;

/** `ref` is given the guide's scrolling box, which the shell keeps still while cards come and go above it. */
export function OnboardingPage({ ref }: { ref?: Ref<HTMLDivElement> } = {}) {
  const location = useLocation();
  const navigate = useNavigate();
  const settings = useStore(settingsStore, (s) => s.settings);
  const step = stepFromQuery(new URLSearchParams(location.search).get("step"));
  const at = onboardingSteps.indexOf(step);
  const drag = useDragRegion();

  const go = (next: OnboardingStep) => void navigate(`/onboarding?step=${next}`, { replace: true });
  const finish = async () => {
    if (await changeSettings((current) => ({ ...current, onboardingDone: true }))) void navigate("/");
  };
  const previous = onboardingSteps[at - 1];
  const next = onboardingSteps[at + 1];

  return (
    <div className="onboarding" data-testid="onboarding" data-step={step} ref={ref}>
      <aside className="onboarding-side">
        <div className="onboarding-side-drag" {...drag} />
        <h1>{translate("onboarding.title")}</h1>
        <ol className="onboarding-steps" aria-label={translate("onboarding.stepsLabel")}>
          {onboardingSteps.map((id, n) => {
            const state = n < at ? "done" : n === at ? "current" : "upcoming";
            return (
              <li key={id} data-state={state} aria-current={n === at ? "step" : undefined}>
                <span className="onboarding-step-mark" aria-hidden="true">
                  {state === "done" ? <Icon name="check" /> : n + 1}
                </span>
                <span>
                  <span className="onboarding-step-title">{translate(stepKey(id, "title"))}</span>
                  <span className="onboarding-step-subtitle">
                    {id === "languages" && settings !== null ? languagePairText(settings.languages) : translate(stepKey(id, "subtitle"))}
                  </span>
                </span>
              </li>
            );
          })}
        </ol>
        <p className="onboarding-remaining">{translate("onboarding.remaining", { minutes: remainingMinutes[step] })}</p>
      </aside>
      <main className="onboarding-main">
        {settings?.onboardingDone === true && (
          <Link className="back-link" to={backTarget("/onboarding")}>
            {translate("common.back")}
          </Link>
        )}
        <p className="onboarding-step-of">{translate("onboarding.stepOf", { n: at + 1, total: onboardingSteps.length })}</p>
        <h2>{translate(stepKey(step, "heading"))}</h2>
        <StepBody step={step} pushToTalk={settings?.hotkeys.pushToTalk} />
        <div className="onboarding-content">
          {step === "permissions" && <PermissionsStep />}
          {step === "device" && <DeviceStep />}
          {step === "languages" && <LanguagesStep />}
          {step === "try" && !isNative() && <TryOut />}
          {step === "connect" && <ConnectStep />}
        </div>
        <footer className="onboarding-footer">
          {previous !== undefined && (
            <button type="button" className="plain" onClick={() => go(previous)}>
              {translate("onboarding.back")}
            </button>
          )}
          <span className="spacer" />
          <button type="button" className="plain" onClick={() => void finish()}>
            {translate("onboarding.later")}
          </button>
          {next !== undefined ? (
            <button type="button" className="primary" onClick={() => go(next)}>
              {translate("onboarding.next")}
            </button>
          ) : (
            <button type="button" className="primary" onClick={() => void finish()}>
              {translate("onboarding.finish")}
            </button>
          )}
        </footer>
      </main>
    </div>
  );
}

function StepBody({ step, pushToTalk }: { step: OnboardingStep; pushToTalk: string | undefined }) {
  if (step !== "try") return <p className="onboarding-body">{translate(stepKey(step, "body"))}</p>;
  const key = <kbd className="key-cap">{formatHotkey(pushToTalk || defaultPushToTalk)}</kbd>;
  return (
    <p className="onboarding-body">
      {translateElements(isNative() ? "onboarding.steps.try.bodyLive" : "onboarding.steps.try.body", { key })}
    </p>
  );
}

// ---- permissions ----------------------------------------------------------------

const speakerIcon = (
  <svg width="18" height="18" viewBox="0 0 18 18" fill="none" stroke="currentColor" strokeWidth="1.5">
    <path d="M2.5 7h3l4-3.5v11L5.5 11h-3z" fill="currentColor" />
    <path d="M12 6.5a3.5 3.5 0 0 1 0 5M14 4.5a6.5 6.5 0 0 1 0 9" />
  </svg>
);

const microphoneIcon = (
  <svg width="18" height="18" viewBox="0 0 18 18" fill="none" stroke="currentColor" strokeWidth="1.5">
    <rect x="6.5" y="2" width="5" height="9" rx="2.5" fill="currentColor" />
    <path d="M4 8.5a5 5 0 0 0 10 0M9 13.5V16" />
  </svg>
);

const permissionRows: readonly { kind: PermissionKind; label: StringKey; hint: StringKey; icon: ReactNode }[] = [
  {
    kind: "systemAudio",
    label: "settings.devices.systemAudioPermission",
    hint: "settings.devices.systemAudioPermissionHint",
    icon: speakerIcon,
  },
  {
    kind: "microphone",
    label: "settings.devices.microphonePermission",
    hint: "settings.devices.microphonePermissionHint",
    icon: microphoneIcon,
  },
];

function PermissionsStep() {
  const [permissions, setPermissions] = useState<Permissions | null>(null);

  useEffect(() => {
    let live = true;
    const load = () =>
      getPermissions().then((loaded) => {
        if (live) setPermissions(loaded);
      }, reportError);
    void load();
    window.addEventListener("focus", load);
    return () => {
      live = false;
      window.removeEventListener("focus", load);
    };
  }, []);

  const grant = async (kind: PermissionKind) => {
    try {
      const result = await requestPermissionFlow(kind, permissions?.[kind] ?? "unknown");
      setPermissions((current) => (current === null ? current : { ...current, [kind]: result }));
    } catch (failure) {
      reportError(failure);
    }
  };

  return (
    <ul className="onboarding-rows">
      {permissionRows
        .filter((row) => permissionApplies(row.kind))
        .map((row) => {
          const status = permissions?.[row.kind] ?? null;
          return (
            <li key={row.kind} className="onboarding-row" data-testid={`permission-${row.kind}`} data-status={status ?? "loading"}>
              <span className="onboarding-row-icon" aria-hidden="true">
                {row.icon}
              </span>
              <span className="onboarding-row-text">
                <strong>{translate(row.label)}</strong>
                <span className="muted">{translate(row.hint)}</span>
              </span>
              {status === "granted" ? (
                <span className="ok-mark"><Icon name="check" /> {translate("onboarding.steps.permissions.granted")}</span>
              ) : status === "denied" ? (
                <button type="button" className="plain" onClick={() => openSystemSettings(row.kind).catch(reportError)}>
                  {translate("settings.devices.openSystemSettings")}
                </button>
              ) : (
                <button type="button" className="primary" onClick={() => void grant(row.kind)}>
                  {translate("onboarding.steps.permissions.grant")}
                </button>
              )}
            </li>
          );
        })}
    </ul>
  );
}

// ---- device status --------------------------------------------------------------

/**
 * The device status while the step shows: asked when it opens (a failure is shown),
 * then every `devicePollMs` (failures pass silently). Returns it and a way to ask again.
 */
function useDeviceStatus(): { status: DeviceStatus | null; reload(): Promise<void> } {
  const [status, setStatus] = useState<DeviceStatus | null>(null);
  const live = useRef(true);
  const reload = useCallback(async () => {
    try {
      const loaded = await getDeviceStatus();
      if (live.current) setStatus(loaded);
    } catch (failure) {
      reportError(failure);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void reload();
    const timer = setInterval(() => {
      getDeviceStatus().then(
        (loaded) => {
          if (live.current) setStatus(loaded);
        },
        () => undefined,
      );
    }, devicePollMs);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [reload]);

  return { status, reload };
}

function DeviceStep() {
  const { status, reload } = useDeviceStatus();
  const [installing, setInstalling] = useState(false);
  const [restartNeeded, setRestartNeeded] = useState(false);

  const install = async () => {
    setInstalling(true);
    try {
      const installed = await installVirtualMic(translate("onboarding.steps.device.adminPrompt"));
      await reload();
      if (installed && isWindows()) setRestartNeeded(true);
    } catch (failure) {
      reportError(failure);
    } finally {
      setInstalling(false);
    }
  };

  if (status !== null && status.virtualMic.detail !== "virtualMic.notInstalled") {
    return (
      <p className="inline-notice" data-tone="success" data-testid="device-state" data-state="installed">
        {translate("onboarding.steps.device.installed")}
      </p>
    );
  }
  if (restartNeeded) {
    return (
      <div className="inline-notice" data-tone="info" data-testid="device-state" data-state="restart">
        <span>{translate("onboarding.steps.device.restartNeeded")}</span>
        <button type="button" className="plain" onClick={() => void reload()}>
          {translate("onboarding.steps.device.recheck")}
        </button>
      </div>
    );
  }
  return (
    <div className="inline-notice" data-tone="info" data-testid="device-state" data-state="missing" aria-busy={installing}>
      <span>{translate("onboarding.steps.device.notInstalled")}</span>
      <button type="button" className="primary" disabled={installing} onClick={() => void install()}>
        {translate(installing ? "onboarding.steps.device.installing" : "onboarding.steps.device.install")}
      </button>
    </div>
  );
}

// ---- languages ------------------------------------------------------------------

function LanguagesStep() {
  const languages = useStore(settingsStore, (s) => s.settings?.languages ?? null);
  if (languages === null) return null;
  const write = (mine: Language, theirs: Language) =>
    void changeSettings((current) => ({ ...current, languages: { ...current.languages, mine, theirs } }));
  return (
    <div className="onboarding-languages">
      <LanguageField label={translate("home.iSpeak")} value={languages.mine} onChange={(code) => write(code, languages.theirs)} />
      <button
        type="button"
        className="plain icon"
        aria-label={translate("home.swap")}
        title={translate("home.swap")}
        onClick={() => write(languages.theirs, languages.mine)}
      >
        <Icon name="swap" />
      </button>
      <LanguageField label={translate("home.theySpeak")} value={languages.theirs} onChange={(code) => write(languages.mine, code)} />
    </div>
  );
}

// ---- try-out (browser preview) --------------------------------------------------

function TryOut() {
  const [pressed, setPressed] = useState(false);
  const held = useRef(false);
  const { segments } = useSegments();
  const level = useSessionLevels((levels) => levels?.me ?? null);
  const before = useRef<ReadonlySet<string> | null>(null);
  before.current ??= new Set(sessionStore.getState().segments.map((segment) => segment.id));

  const hold = useCallback((down: boolean) => {
    if (held.current === down) return;
    held.current = down;
    setPressed(down);
    setPushToTalk(down).catch(reportError);
  }, []);

  // Leaving the step lets go of the key.
  useEffect(
    () => () => {
      if (held.current) {
        held.current = false;
        setPushToTalk(false).catch(reportError);
      }
    },
    [],
  );

  const isHoldKey = (event: KeyboardEvent) => event.key === " " || event.key === "Enter";
  const line = newestOwnLine(segments, before.current);
  const speaking = pressed && level !== null && level.speaking;

  return (
    <div className="onboarding-try">
      <button
        type="button"
        className="primary hold-button"
        data-testid="try-hold"
        aria-pressed={pressed}
        onPointerDown={() => hold(true)}
        onPointerUp={() => hold(false)}
        onPointerCancel={() => hold(false)}
        onPointerLeave={() => hold(false)}
        onKeyDown={(event) => {
          if (!isHoldKey(event)) return;
          event.preventDefault();
          if (!event.repeat) hold(true);
        }}
        onKeyUp={(event) => {
          if (!isHoldKey(event)) return;
          event.preventDefault();
          hold(false);
        }}
      >
        {translate(pressed ? "onboarding.steps.try.listening" : "onboarding.steps.try.hold")}
      </button>
      <LevelMeter db={speaking ? level.rmsDb : -Infinity} tone="speak" bars={7} height={20} />
      <div className="onboarding-try-result" data-testid="try-result" aria-live="polite">
        {line === null ? (
          <p className="muted">{translate("onboarding.steps.try.hint")}</p>
        ) : (
          <>
            <p className="try-translation">{line.polishedTarget ?? line.targetText}</p>
            <p className="muted try-original">{line.sourceText}</p>
          </>
        )}
      </div>
    </div>
  );
}

// ---- connect --------------------------------------------------------------------

function ConnectStep() {
  const [tab, setTab] = useState<ConnectTab>("zoom");
  const { status } = useDeviceStatus();

  useEffect(() => {
    let live = true;
    listMeetingApps().then((apps) => {
      if (live) setTab(preselectedTab(apps));
    }, reportError);
    return () => {
      live = false;
    };
  }, []);

  const appLabel = translate(`onboarding.steps.connect.apps.${tab}` as StringKey);
  const lines = textList(`onboarding.steps.connect.instructions.${tab}` as ListKey);
  const connected = status?.virtualMic.detail === "virtualMic.inUse";

  return (
    <div className="onboarding-connect">
      <div className="tabs" role="tablist" aria-label={translate("onboarding.steps.connect.appsLabel")}>
        {connectTabs.map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={id === tab}
            className={id === tab ? "tab active" : "tab"}
            onClick={() => setTab(id)}
          >
            {translate(`onboarding.steps.connect.apps.${id}` as StringKey)}
          </button>
        ))}
      </div>
      <div role="tabpanel" className="onboarding-connect-panel" data-testid="connect-panel" data-tab={tab}>
        <ol>
          {lines.map((text, n) => (
            <li key={n}>
              {markName(text, productInfo.virtualMicName).map((piece, p) =>
                piece.name ? <strong key={p}>{piece.text}</strong> : <span key={p}>{piece.text}</span>,
              )}
            </li>
          ))}
        </ol>
        <div className="screenshot-placeholder">{translate("onboarding.steps.connect.screenshot", { app: appLabel })}</div>
      </div>
      {connected ? (
        <p className="inline-notice" data-tone="success" data-testid="connect-state" data-state="connected">
          {translate("onboarding.steps.connect.connected", { app: appLabel })}
        </p>
      ) : (
        <p className="inline-notice" data-tone="info" data-testid="connect-state" data-state="waiting" aria-busy="true">
          <span className="spinner" aria-hidden="true" />
          {translate("onboarding.steps.connect.waiting", { app: appLabel })}
        </p>
      )}
    </div>
  );
}
