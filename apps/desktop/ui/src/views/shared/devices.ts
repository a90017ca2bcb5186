// Playback devices and the texts of the device-status entries.
import { useCallback, useEffect, useState } from "react";
import { hasText, translate, translateWithFallback } from "../../i18n";
import { getDeviceStatus, listOutputDevices, type DeviceEntry, type DeviceStatus, type OutputDevice } from "../../runtime";
import { changeSettings, reportError } from "../../state";

export interface OutputOption {
  /** The device uid; empty for "same as the system". */
  value: string;
  label: string;
}

/**
 * The choices of a playback-device menu: the system's device first, then a saved device
 * that is not connected now (so the saved choice stays visible), then every device.
 */
export function outputOptions(devices: readonly OutputDevice[], savedUid: string | null): OutputOption[] {
  const systemDefault = devices.find((device) => device.isSystemDefault);
  const options: OutputOption[] = [
    {
      value: "",
      label:
        systemDefault === undefined
          ? translate("settings.listen.outputSystemPlain")
          : translate("settings.listen.outputSystem", { name: systemDefault.name }),
    },
  ];
  if (savedUid !== null && savedUid !== "" && !devices.some((device) => device.uid === savedUid)) {
    options.push({ value: savedUid, label: translate("settings.listen.outputMissing") });
  }
  for (const device of devices) options.push({ value: device.uid, label: device.name });
  return options;
}

const builtInSpeakers = /^(?:MacBook Air|MacBook Pro|MacBook|iMac|Mac mini|Mac Studio|Mac Pro)(?![\p{L}\p{N}_])/iu;

/** Whether an output name is a computer's own speakers. */
export function isBuiltInSpeakers(name: string): boolean {
  return builtInSpeakers.test(name);
}

/** An output's name as shown: the computer's own speakers are called speakers. */
export function outputName(name: string): string {
  return isBuiltInSpeakers(name) ? translate("channels.listen.speakers") : name;
}

/** The text of a device-status entry: its detail's text when there is one, else the device's name. */
export function deviceText(entry: DeviceEntry): string {
  const unknown = translate("home.devices.unknown");
  const key = `devices.${entry.detail ?? ""}`;
  if (entry.detail !== null && hasText(key)) return translateWithFallback(key, "home.devices.unknown", { name: entry.name ?? unknown });
  return entry.name ?? unknown;
}

export interface OutputDevicesView {
  devices: OutputDevice[];
  status: DeviceStatus | null;
  /** Saves a choice ("" for the system's device) and loads the devices again. */
  choose(value: string): Promise<void>;
  /** Loads the devices and the device status again. */
  refresh(): Promise<void>;
}

/**
 * The playback devices and the device status, loaded when the view opens and again
 * whenever the window gains focus (a device may have come or gone meanwhile).
 */
export function useOutputDevices(): OutputDevicesView {
  const [devices, setDevices] = useState<OutputDevice[]>([]);
  const [status, setStatus] = useState<DeviceStatus | null>(null);

  const load = useCallback(async () => {
    await Promise.all([
      listOutputDevices().then(setDevices, reportError),
      getDeviceStatus().then(setStatus, reportError),
    ]);
  }, []);

  useEffect(() => {
    void load();
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load]);

  const choose = useCallback(
    async (value: string) => {
      await changeSettings((current) => ({ ...current, listenOutputDevice: value === "" ? null : value }));
      await load();
    },
    [load],
  );

  return { devices, status, choose, refresh: load };
}
