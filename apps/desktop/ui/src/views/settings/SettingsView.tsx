// The settings view: one section at a time beside a section navigation. Almost every
// control writes the whole settings record through changeSettings.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Link, Navigate, useNavigate, useParams, useSearchParams } from "react-router";
import { useStore } from "zustand";
import { resolveLocale, translate, uiLocales, type StringKey } from "../../i18n";
import {
  getDeviceStatus,
  getPermissions,
  getProviderStatus,
  isWindows,
  productInfo,
  saveProviderCredential,
  type DeviceEntry,
  type DeviceStatus,
  type PermissionKind,
  type Permissions,
  type ProviderCredentialInput,
  type ProviderCredentialStatus,
  type Settings,
  type SpeakMode,
} from "../../runtime";
import { changeSettings, notify, reportError, settingsStore } from "../../state";
import { SettingsAccountSection } from "../account/AccountViews";
import { backTarget } from "../shell/routes";
import { deviceText, outputOptions, useOutputDevices } from "../shared/devices";
import { defaultHotkeys } from "../../model/hotkeys";
import { formatHotkey } from "../shared/hotkeys";
import { LanguageField } from "../shared/LanguagePicker";
import { requestPermissionFlow } from "../shared/permissions";
import { monthDay } from "../shared/time";
import { VoiceConsentDialog } from "../shared/VoiceConsentDialog";
import { UpdateSection } from "../update/UpdateViews";
import { HotkeyRecorder } from "./HotkeyRecorder";
import { SettingsGroup, SettingsRow } from "./rows";
import { autoHideChoice, hotkeyOrder, navGroups, resolveSection, roundedFontScale, type SectionId } from "./model";
import "./settings.css";
import { Icon } from "../shared/Icon";
import { productVersion } from "../../runtime/version";

/** The provider section exists only in development builds. */
const withAi = import.meta.env.DEV;

/** The interface's own version, shown in About. */
export const interfaceVersion: string = productVersion;

type Change = (current: Settings) => Settings;
const save = (change: Change) => void changeSettings(change);

export function SettingsView() {
  const { section: segment } = useParams();
  const resolved = resolveSection(segment, withAi);
  const settings = useStore(settingsStore, (s) => s.settings);
  const content = useRef<HTMLDivElement>(null);
  const section = "section" in resolved ? resolved.section : null;
  useLayoutEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
  }, [section]);
  if ("redirect" in resolved) return <Navigate to={resolved.redirect} replace />;
  const current = resolved.section;

  return (
    <div className="settings-view" data-section={current}>
      <nav className="settings-nav" aria-label={translate("settings.navLabel")}>
        <Link to={backTarget("/settings")} className="settings-back">
          <Icon name="chevronLeft" /> {translate("common.back")}
        </Link>
        {navGroups(withAi).map(({ group, items }) => (
          <div key={group} className="settings-nav-group">
            <div className="settings-nav-title">{translate(`settings.groups.${group}`)}</div>
            {items.map((item) =>
              item.kind === "glossary" ? (
                <Link key="glossary" to="/glossary" className="settings-nav-entry">
                  {translate("settings.sections.glossary")} <Icon name="external" />
                </Link>
              ) : (
                <Link
                  key={item.id}
                  to={`/settings/${item.id}`}
                  replace
                  className={item.id === current ? "settings-nav-entry active" : "settings-nav-entry"}
                  aria-current={item.id === current ? "page" : undefined}
                >
                  {translate(`settings.sections.${item.id}`)}
                </Link>
              ),
            )}
          </div>
        ))}
      </nav>
      <div className="settings-content" ref={content}>
        <h2>{translate(`settings.sections.${current}`)}</h2>
        {settings === null ? <p className="muted">{translate("common.loading")}</p> : <SectionBody id={current} settings={settings} />}
      </div>
    </div>
  );
}

function SectionBody({ id, settings }: { id: SectionId; settings: Settings }) {
  switch (id) {
    case "account":
      return <SettingsAccountSection />;
    case "general":
      return <GeneralSection settings={settings} />;
    case "listen":
      return <ListenSection settings={settings} />;
    case "speak":
      return <SpeakSection settings={settings} />;
    case "subtitles":
      return <SubtitlesSection settings={settings} />;
    case "records":
      return <RecordsSection settings={settings} />;
    case "devices":
      return <DevicesSection />;
    case "ai":
      return <ProviderSection settings={settings} />;
    case "hotkeys":
      return <HotkeysSection settings={settings} />;
    case "about":
      return <AboutSection />;
  }
}

// ---- building blocks --------------------------------------------------------------

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange(on: boolean): void }) {
  return (
    <button type="button" role="switch" aria-checked={checked} aria-label={label} className="switch" onClick={() => onChange(!checked)}>
      <span className="switch-knob" />
    </button>
  );
}

/** A row whose control is a switch writing one setting: `change(on)` makes the new record. */
function SwitchRow({ label, hint, checked, change }: { label: StringKey; hint: StringKey; checked: boolean; change(on: boolean): Change }) {
  return (
    <SettingsRow label={translate(label)} hint={translate(hint)}>
      <Switch label={translate(label)} checked={checked} onChange={(on) => save(change(on))} />
    </SettingsRow>
  );
}

function Description({ id }: { id: StringKey }) {
  return <p className="settings-description">{translate(id)}</p>;
}

function Fixed() {
  return (
    <span className="settings-fixed">
      <Icon name="check" /> {translate("settings.always")}
    </span>
  );
}

// ---- sections -----------------------------------------------------------------------

function GeneralSection({ settings }: { settings: Settings }) {
  const shown = resolveLocale(settings.uiLanguage ?? null);
  return (
    <>
      <Description id="settings.general.description" />
      <SettingsGroup title={translate("settings.general.languagesGroup")}>
        <SettingsRow label={translate("settings.general.mine")} hint={translate("settings.general.mineHint")}>
          <LanguageField
            label={translate("settings.general.mine")}
            value={settings.languages.mine}
            onChange={(mine) => save((c) => ({ ...c, languages: { ...c.languages, mine } }))}
          />
        </SettingsRow>
        <SettingsRow label={translate("settings.general.theirs")} hint={translate("settings.general.theirsHint")}>
          <LanguageField
            label={translate("settings.general.theirs")}
            value={settings.languages.theirs}
            onChange={(theirs) => save((c) => ({ ...c, languages: { ...c.languages, theirs } }))}
          />
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title={translate("settings.general.interfaceGroup")}>
        <SettingsRow label={translate("settings.general.uiLanguage")}>
          <select
            aria-label={translate("settings.general.uiLanguage")}
            value={shown}
            onChange={(event) => save((c) => ({ ...c, uiLanguage: event.target.value }))}
          >
            {uiLocales.map((code) => (
              <option key={code} value={code}>
                {translate(`uiLanguages.${code}`)}
              </option>
            ))}
          </select>
        </SettingsRow>
      </SettingsGroup>
    </>
  );
}

function ListenSection({ settings }: { settings: Settings }) {
  const outputs = useOutputDevices();
  const channels = settings.defaultChannels;
  const options = outputOptions(outputs.devices, settings.listenOutputDevice);
  const status = outputs.status === null ? translate("settings.devices.checking") : deviceText(outputs.status.output);
  return (
    <>
      <Description id="settings.listen.description" />
      <SettingsGroup title={translate("settings.listen.defaultsGroup")}>
        <SwitchRow label="settings.listen.enable" hint="settings.listen.enableHint" checked={channels.listen} change={(listen) => (c) => ({ ...c, defaultChannels: { ...c.defaultChannels, listen } })} />
        <SettingsRow label={translate("settings.listen.originalVolume")} hint={translate("settings.listen.originalVolumeHint")}>
          <input
            type="range"
            min={0}
            max={100}
            className="settings-slider"
            style={{ width: 180 }}
            aria-label={translate("settings.listen.originalVolume")}
            value={channels.originalVolumePercent}
            onChange={(event) => {
              const originalVolumePercent = Number(event.target.value);
              save((c) => ({ ...c, defaultChannels: { ...c.defaultChannels, originalVolumePercent } }));
            }}
          />
          <span className="settings-value">{channels.originalVolumePercent}%</span>
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title={translate("settings.listen.voiceGroup")}>
        <SwitchRow label="settings.listen.originalVoice" hint="settings.listen.originalVoiceHint" checked={settings.listenOriginalVoice} change={(listenOriginalVoice) => (c) => ({ ...c, listenOriginalVoice })} />
      </SettingsGroup>
      <SettingsGroup title={translate("settings.listen.deviceGroup")}>
        <SettingsRow
          label={translate("settings.listen.output")}
          hint={`${translate("settings.listen.outputHint")} ${translate("settings.listen.outputNow", { status })}`}
        >
          <select
            aria-label={translate("settings.listen.output")}
            value={settings.listenOutputDevice ?? ""}
            onFocus={() => void outputs.refresh()}
            onMouseDown={() => void outputs.refresh()}
            onChange={(event) => void outputs.choose(event.target.value)}
          >
            {options.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
        </SettingsRow>
      </SettingsGroup>
    </>
  );
}

const speakModes: readonly SpeakMode[] = ["pushToTalk", "continuous", "off"];

function SpeakSection({ settings }: { settings: Settings }) {
  const [params, setParams] = useSearchParams();
  const [asking, setAsking] = useState(params.get("consent") === "1");
  const consented = settings.voiceCloneConsentUnixMs !== null;
  const voiceOn = settings.voiceCloneEnabled && consented;

  const answer = (agreed: boolean) => {
    setAsking(false);
    if (params.has("consent")) setParams({}, { replace: true });
    if (agreed) save((c) => ({ ...c, voiceCloneEnabled: true, voiceCloneConsentUnixMs: Date.now() }));
  };
  const withdraw = async () => {
    if (await changeSettings((c) => ({ ...c, voiceCloneEnabled: false, voiceCloneConsentUnixMs: null }))) {
      notify(translate("settings.speak.voice.withdrawn"));
    }
  };

  return (
    <>
      <Description id="settings.speak.description" />
      <SettingsGroup title={translate("settings.speak.defaultsGroup")}>
        <SettingsRow label={translate("settings.speak.mode")} hint={translate("settings.speak.modeHint")}>
          <div className="segmented" role="radiogroup" aria-label={translate("settings.speak.mode")}>
            {speakModes.map((mode) => (
              <button
                key={mode}
                type="button"
                role="radio"
                aria-checked={settings.defaultChannels.speakMode === mode}
                onClick={() => save((c) => ({ ...c, defaultChannels: { ...c.defaultChannels, speakMode: mode } }))}
              >
                {translate(`channels.speak.modes.${mode}`)}
              </button>
            ))}
          </div>
        </SettingsRow>
        <SettingsRow label={translate("settings.speak.pushToTalkKey")} hint={translate("settings.speak.pushToTalkKeyHint")}>
          <kbd className="key-cap">{formatHotkey(settings.hotkeys.pushToTalk)}</kbd>
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title={translate("settings.speak.voiceGroup")}>
        <SettingsRow
          label={translate("settings.speak.voice.enable")}
          hint={translate(consented ? "settings.speak.voice.enableHint" : "settings.speak.voice.standard")}
        >
          <Switch
            label={translate("settings.speak.voice.enable")}
            checked={voiceOn}
            onChange={(on) => {
              if (on && !consented) setAsking(true);
              else save((c) => ({ ...c, voiceCloneEnabled: on }));
            }}
          />
        </SettingsRow>
        {settings.voiceCloneConsentUnixMs !== null && (
          <SettingsRow
            data="consent"
            label={translate("settings.speak.voice.consentRow")}
            hint={translate("settings.speak.voice.consentedAt", { date: monthDay(settings.voiceCloneConsentUnixMs) })}
          >
            <button type="button" onClick={() => void withdraw()}>
              {translate("settings.speak.voice.withdraw")}
            </button>
          </SettingsRow>
        )}
      </SettingsGroup>
      {asking && <VoiceConsentDialog onAnswer={answer} className="live-consent" />}
    </>
  );
}

const overlayPolicies = ["auto", "manual", "never"] as const;
const autoHideOptions = [2000, 5000, 0] as const;

function SubtitlesSection({ settings }: { settings: Settings }) {
  const overlay = settings.overlay;
  const scale = roundedFontScale(overlay.fontScale);
  return (
    <>
      <Description id="settings.subtitles.description" />
      <SettingsGroup>
        <SwitchRow label="settings.subtitles.show" hint="settings.subtitles.showHint" checked={settings.defaultChannels.subtitles} change={(subtitles) => (c) => ({ ...c, defaultChannels: { ...c.defaultChannels, subtitles } })} />
      </SettingsGroup>
      <SettingsGroup title={translate("settings.subtitles.overlayGroup")}>
        <div role="radiogroup" aria-label={translate("settings.subtitles.overlayPolicy")} className="settings-radios">
          {overlayPolicies.map((policy) => (
            <label key={policy} className="settings-radio">
              <input
                type="radio"
                name="overlay-policy"
                checked={settings.overlayPolicy === policy}
                onChange={() => save((c) => ({ ...c, overlayPolicy: policy }))}
              />
              <span>
                <span className="settings-row-label">{translate(`settings.subtitles.overlayPolicies.${policy}`)}</span>
                <span className="settings-row-hint">{translate(`settings.subtitles.overlayPolicyHints.${policy}`)}</span>
              </span>
            </label>
          ))}
        </div>
        <SwitchRow label="settings.subtitles.hideWhenSharing" hint="settings.subtitles.hideWhenSharingHint" checked={overlay.hideWhileScreenSharing === true} change={(hideWhileScreenSharing) => (c) => ({ ...c, overlay: { ...c.overlay, hideWhileScreenSharing } })} />
        <SettingsRow label={translate("settings.subtitles.fontScale")}>
          <span className="settings-letter small" aria-hidden="true">A</span>
          <input
            type="range"
            min={0.8}
            max={1.6}
            step={0.1}
            className="settings-slider"
            style={{ width: 160 }}
            aria-label={translate("settings.subtitles.fontScale")}
            value={scale}
            onChange={(event) => {
              const fontScale = roundedFontScale(Number(event.target.value));
              save((c) => ({ ...c, overlay: { ...c.overlay, fontScale } }));
            }}
          />
          <span className="settings-letter large" aria-hidden="true">A</span>
          <span className="settings-value">{translate("settings.subtitles.fontScaleValue", { n: scale.toFixed(1) })}</span>
        </SettingsRow>
        <SettingsRow label={translate("settings.subtitles.autoHide")} hint={translate("settings.subtitles.autoHideHint")}>
          <select
            aria-label={translate("settings.subtitles.autoHide")}
            value={String(autoHideChoice(overlay.autoHideControlsMs))}
            onChange={(event) => {
              const autoHideControlsMs = Number(event.target.value);
              save((c) => ({ ...c, overlay: { ...c.overlay, autoHideControlsMs } }));
            }}
          >
            {autoHideOptions.map((ms) => (
              <option key={ms} value={String(ms)}>
                {translate(`settings.subtitles.autoHideOptions.${ms}`)}
              </option>
            ))}
          </select>
        </SettingsRow>
        <div className="settings-preview" style={{ fontSize: `${scale}em` }} data-testid="subtitle-preview">
          <div className="settings-preview-speaker">{translate("settings.subtitles.previewSpeaker")}</div>
          <div className="settings-preview-text">{translate("settings.subtitles.previewText")}</div>
          <div className="settings-preview-source">{translate("settings.subtitles.previewSource")}</div>
        </div>
      </SettingsGroup>
    </>
  );
}

function RecordsSection({ settings }: { settings: Settings }) {
  return (
    <>
      <Description id="settings.records.description" />
      <SettingsGroup>
        <SwitchRow label="settings.records.saveTranscripts" hint="settings.records.saveTranscriptsHint" checked={settings.saveTranscripts} change={(saveTranscripts) => (c) => ({ ...c, saveTranscripts })} />
        <SettingsRow label={translate("settings.records.noAudio")} hint={translate("settings.records.noAudioHint")}>
          <Fixed />
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title={translate("settings.records.summaryGroup")}>
        <SettingsRow label={translate("settings.records.autoSummary")} hint={translate("settings.records.autoSummaryHint")}>
          <Fixed />
        </SettingsRow>
        <SwitchRow label="settings.records.polish" hint="settings.records.polishHint" checked={settings.polishEnabled} change={(polishEnabled) => (c) => ({ ...c, polishEnabled })} />
      </SettingsGroup>
    </>
  );
}

const deviceRows = ["microphone", "output", "meetingAudio", "virtualMic"] as const;

function DeviceControl({ entry }: { entry: DeviceEntry | null }) {
  if (entry?.detail === "virtualMic.notInstalled" || entry?.detail === "virtualMic.notSelected") {
    const step = entry.detail === "virtualMic.notInstalled" ? "device" : "connect";
    return (
      <Link to={`/onboarding?step=${step}`} className="link-button">
        {translate("settings.devices.setupGuide")}
      </Link>
    );
  }
  return <span className="status-dot" data-state={entry?.state ?? "unknown"} />;
}

/** Loads the device status and permissions when the section opens and whenever the window gains focus. */
function useDeviceChecks(): { status: DeviceStatus | null; permissions: Permissions | null; setPermission(kind: PermissionKind, state: Permissions[PermissionKind]): void; reload(): void } {
  const [status, setStatus] = useState<DeviceStatus | null>(null);
  const [permissions, setPermissions] = useState<Permissions | null>(null);
  const reload = useRef(() => {
    getDeviceStatus().then(setStatus, () => console.warn("[settings] device status unavailable"));
    getPermissions().then(setPermissions, () => console.warn("[settings] permissions unavailable"));
  }).current;
  useEffect(() => {
    reload();
    window.addEventListener("focus", reload);
    return () => window.removeEventListener("focus", reload);
  }, [reload]);
  return {
    status,
    permissions,
    setPermission: (kind, state) => setPermissions((was) => (was === null ? was : { ...was, [kind]: state })),
    reload,
  };
}

function DevicesSection() {
  const { status, permissions, setPermission, reload } = useDeviceChecks();
  const kinds: PermissionKind[] = isWindows() ? ["microphone"] : ["microphone", "systemAudio"];
  const act = async (kind: PermissionKind) => {
    const current = permissions?.[kind] ?? "unknown";
    try {
      setPermission(kind, await requestPermissionFlow(kind, current));
    } catch (failure) {
      reportError(failure);
    }
  };
  return (
    <>
      <Description id="settings.devices.description" />
      <SettingsGroup title={translate("settings.devices.devicesGroup")}>
        <button type="button" className="settings-recheck" onClick={reload}>
          {translate("settings.devices.recheck")}
        </button>
        {deviceRows.map((row) => {
          const entry = status?.[row] ?? null;
          return (
            <SettingsRow
              key={row}
              data={row}
              label={translate(`settings.devices.rows.${row}`)}
              hint={entry === null ? translate("settings.devices.checking") : deviceText(entry)}
            >
              <DeviceControl entry={entry} />
            </SettingsRow>
          );
        })}
      </SettingsGroup>
      <SettingsGroup title={translate("settings.devices.permissions")}>
        {kinds.map((kind) => {
          const state = permissions?.[kind] ?? "unknown";
          return (
            <SettingsRow
              key={kind}
              data={`permission-${kind}`}
              label={translate(`settings.devices.${kind}Permission`)}
              hint={translate(`settings.devices.${kind}PermissionHint`)}
            >
              <span className="status-dot" data-state={state === "granted" ? "ok" : state === "denied" ? "error" : "warning"} />
              <span>{translate(`settings.devices.states.${state}`)}</span>
              {state !== "granted" && (
                <button type="button" onClick={() => void act(kind)}>
                  {translate(state === "denied" ? "settings.devices.openSystemSettings" : "settings.devices.grant")}
                </button>
              )}
            </SettingsRow>
          );
        })}
      </SettingsGroup>
    </>
  );
}

type CredentialField = "apiKey" | "baseUrl" | "region" | "appId" | "accessToken";

const providerFields: Readonly<Record<string, readonly CredentialField[]>> = {
  openai: ["apiKey", "baseUrl"],
  gemini: ["apiKey"],
  qwen: ["apiKey", "region"],
  seed: ["appId", "accessToken"],
  mock: [],
};

function providerStatusText(status: ProviderCredentialStatus): string {
  if (!status.configured) return translate("settings.ai.notConfigured");
  if (status.credentialSource === "env") return translate("settings.ai.configuredFromEnv");
  if (status.credentialSource === "keychain") return translate("settings.ai.configuredFromKeychain");
  return translate("settings.ai.configured");
}

function ProviderSection({ settings }: { settings: Settings }) {
  const [statuses, setStatuses] = useState<ProviderCredentialStatus[]>([]);
  const load = useRef(() => getProviderStatus().then(setStatuses, reportError)).current;
  useEffect(() => void load(), [load]);
  const ordered = [...statuses.filter((s) => s.id !== "mock"), ...statuses.filter((s) => s.id === "mock")];
  return (
    <>
      <Description id="settings.ai.description" />
      <SettingsGroup>
        <SettingsRow label={translate("settings.ai.region")} hint={translate("settings.ai.regionHint")}>
          <select aria-label={translate("settings.ai.region")} value={settings.region} onChange={(e) => save((c) => ({ ...c, region: e.target.value as Settings["region"] }))}>
            {(["auto", "global", "china"] as const).map((r) => (
              <option key={r} value={r}>
                {translate(`settings.ai.regions.${r}`)}
              </option>
            ))}
          </select>
        </SettingsRow>
      </SettingsGroup>
      {ordered.map((status) => (
        <SettingsGroup key={status.id} title={`${translate(`settings.ai.providers.${status.id}`)} · ${providerStatusText(status)}`}>
          {(providerFields[status.id] ?? []).length === 0 ? (
            <p className="muted">{translate("settings.ai.noFields")}</p>
          ) : (
            (providerFields[status.id] ?? []).map((field) => <CredentialForm key={field} id={status.id} field={field} onSaved={() => void load()} />)
          )}
        </SettingsGroup>
      ))}
    </>
  );
}

function CredentialForm({ id, field, onSaved }: { id: ProviderCredentialInput["id"]; field: CredentialField; onSaved(): void }) {
  const [value, setValue] = useState("");
  const secret = field === "apiKey" || field === "accessToken";
  const label = translate(`settings.ai.fields.${field}`);
  return (
    <form
      className="settings-row"
      onSubmit={(event) => {
        event.preventDefault();
        const trimmed = value.trim();
        if (trimmed === "") return;
        saveProviderCredential({ id, field, value: trimmed }).then(() => {
          setValue("");
          notify(translate("settings.ai.savedField"));
          onSaved();
        }, reportError);
      }}
    >
      <label className="settings-row-label">
        {label}
        <input
          type={secret ? "password" : "text"}
          autoComplete="off"
          value={value}
          placeholder={translate(field === "region" ? "settings.ai.regionPlaceholder" : "settings.ai.fieldPlaceholder")}
          onChange={(event) => setValue(event.target.value)}
        />
      </label>
      <button type="submit" disabled={value.trim() === ""}>
        {translate("common.save")}
      </button>
    </form>
  );
}

function HotkeysSection({ settings }: { settings: Settings }) {
  return (
    <>
      <Description id="settings.hotkeys.description" />
      <SettingsGroup>
        {hotkeyOrder.map((action) => (
          <SettingsRow key={action} data={`hotkey-${action}`} label={translate(`settings.hotkeys.${action}`)} hint={translate(`settings.hotkeys.hints.${action}`)}>
            <HotkeyRecorder action={action} hotkeys={settings.hotkeys} defaultBinding={defaultHotkeys[action]} />
          </SettingsRow>
        ))}
      </SettingsGroup>
    </>
  );
}

function AboutSection() {
  const navigate = useNavigate();
  const [rerunning, setRerunning] = useState(false);
  return (
    <>
      <Description id="settings.about.description" />
      <div className="settings-about">
        <div className="settings-mark" aria-hidden="true">
          {productInfo.displayName.charAt(0)}
        </div>
        <div>
          <div className="settings-about-name">{productInfo.displayName}</div>
          <div className="settings-row-hint">{translate("settings.about.version", { version: interfaceVersion })}</div>
          {isWindows() && <div className="settings-row-hint">{translate("settings.about.vbCable")}</div>}
        </div>
      </div>
      <SettingsGroup>
        <SettingsRow label={translate("settings.about.onboarding")} hint={translate("settings.about.onboardingHint")}>
          <button
            type="button"
            disabled={rerunning}
            onClick={() => {
              setRerunning(true);
              void changeSettings((c) => ({ ...c, onboardingDone: false })).then((saved) => {
                setRerunning(false);
                if (saved) void navigate("/onboarding");
              });
            }}
          >
            {translate("settings.about.rerunOnboarding")}
          </button>
        </SettingsRow>
      </SettingsGroup>
      <UpdateSection />
    </>
  );
}
