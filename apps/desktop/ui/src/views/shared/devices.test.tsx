// Playback-device choices, device texts and the device list that follows focus.
import { act } from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { settings } from "../../../tests/fixtures";
import type { DeviceStatus, OutputDevice } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore, settingsStore } = await import("../../state");
const D = await import("./devices");
const { settle } = await import("../../../tests/fake-runtime");

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const device = (uid: string, name: string, isSystemDefault = false): OutputDevice => ({ uid, name, isHeadphones: false, isSystemDefault });

describe("output options", () => {
  const speakers = device("spk", "MacBook Pro Speakers", true);
  const phones = device("ph", "AirPods");

  it.each<[string, OutputDevice[], string | null, [string, string][]]>([
    [
      "the system's device is named",
      [speakers, phones],
      null,
      [["", "Same as system (MacBook Pro Speakers)"], ["spk", "MacBook Pro Speakers"], ["ph", "AirPods"]],
    ],
    ["no device marked as the default", [phones], "ph", [["", "Same as system"], ["ph", "AirPods"]]],
    [
      "a saved device that is disconnected stays listed",
      [speakers, phones],
      "gone",
      [["", "Same as system (MacBook Pro Speakers)"], ["gone", "Disconnected device"], ["spk", "MacBook Pro Speakers"], ["ph", "AirPods"]],
    ],
    ["no devices at all", [], null, [["", "Same as system"]]],
  ])("%s", (_name, devices, saved, options) => {
    expect(D.outputOptions(devices, saved).map((o) => [o.value, o.label])).toEqual(options);
  });

  it.each<[string, boolean]>([
    ["MacBook Pro Speakers", true],
    ["macbook air speakers", true],
    ["iMac", true],
    ["Mac mini Speakers", true],
    ["Mac Studio Speakers", true],
    ["MacBookish Speaker", false],
    ["iMacs", false],
    ["External Mac Pro", false],
    ["AirPods", false],
  ])("%j is built in: %s", (name, builtIn) => {
    expect(D.isBuiltInSpeakers(name)).toBe(builtIn);
    expect(D.outputName(name)).toBe(builtIn ? "Speakers" : name);
  });
});

describe("device text", () => {
  it.each<[string, DeviceStatus["output"], string]>([
    ["a detail with the name", { state: "ok", name: "AirPods", detail: "output.headphones" }, "AirPods · no echo"],
    ["a detail without a name", { state: "warning", name: null, detail: "meetingAudio.silent" }, "No audio from Unknown: check the System Audio permission"],
    ["an unknown detail falls back to the name", { state: "ok", name: "AirPods", detail: "output.nonsense" }, "AirPods"],
    ["a detail naming a group is not a text", { state: "ok", name: "AirPods", detail: "output" }, "AirPods"],
    ["no detail, no name", { state: "unknown", name: null, detail: null }, "Unknown"],
  ])("%s", (_name, entry, text) => {
    expect(D.deviceText(entry)).toBe(text);
  });
});

describe("useOutputDevices", () => {
  const dom = useDomRoot();
  let view: ReturnType<typeof D.useOutputDevices> | null = null;
  function Probe() {
    view = D.useOutputDevices();
    return null;
  }
  const entry = { state: "ok" as const, name: "x", detail: null };
  const status: DeviceStatus = { microphone: entry, output: entry, meetingAudio: entry, virtualMic: entry };

  beforeEach(async () => {
    settingsStore.setState({ settings: settings() });
    await dom.render(<Probe />);
  });

  it("loads on open and again when the window gains focus", async () => {
    expect(fake.sent().sort()).toEqual(["get_device_status", "list_output_devices"]);
    await act(() => fake.reply("list_output_devices", [device("a", "A")]));
    await act(() => fake.reply("get_device_status", status));
    expect(view?.devices.map((d) => d.uid)).toEqual(["a"]);
    expect(view?.status).toEqual(status);
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(fake.sent()).toHaveLength(4);
  });

  it("a choice saves the whole settings record, then loads again", async () => {
    await act(() => fake.reply("list_output_devices", []));
    await act(() => fake.reply("get_device_status", status));
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = view?.choose("") ?? done;
      await settle();
    });
    expect(fake.lastArgs("update_settings")).toEqual({ settings: { ...settings(), listenOutputDevice: null } });
    await act(() => fake.reply("update_settings", settings({ listenOutputDevice: null })));
    expect(fake.sent().filter((c) => c === "list_output_devices")).toHaveLength(2);
    await act(() => fake.reply("list_output_devices", []));
    await act(() => fake.reply("get_device_status", status));
    await act(() => done);

    await act(async () => {
      void view?.choose("ph");
      await settle();
    });
    expect(fake.lastArgs("update_settings")).toEqual({ settings: { ...settings(), listenOutputDevice: "ph" } });
  });

  it("a failed load becomes an error notice", async () => {
    await act(() => fake.fail("list_output_devices", { code: "audio.device_failed", message: "x" }));
    expect(alertStore.getState().notices.map((n) => n.tone)).toEqual(["error"]);
  });
});
