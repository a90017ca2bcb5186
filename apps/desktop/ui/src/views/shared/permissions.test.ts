// The permission request flow on each platform.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { PermissionKind, PermissionStatus } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
const windows = vi.hoisted(() => ({ on: false }));
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => windows.on }));

const { permissionApplies, requestPermissionFlow } = await import("./permissions");
const { settle } = await import("../../../tests/fake-runtime");

beforeEach(() => {
  fake.reset();
  windows.on = false;
});

async function flow(kind: PermissionKind, current: PermissionStatus, answer: PermissionStatus | null) {
  const result = requestPermissionFlow(kind, current);
  await settle();
  if (answer !== null) await fake.reply("request_permission", answer);
  if (fake.sent().includes("open_system_settings")) await fake.reply("open_system_settings", null);
  return result;
}

describe("permission flow", () => {
  it.each<[string, boolean, PermissionStatus, PermissionStatus | null, string[], PermissionStatus]>([
    ["denied: settings open, nothing asked", false, "denied", null, ["open_system_settings"], "denied"],
    ["granted by the request", false, "notDetermined", "granted", ["request_permission"], "granted"],
    ["refused at the request (macOS)", false, "notDetermined", "denied", ["request_permission"], "denied"],
    ["refused at the request (Windows)", true, "notDetermined", "denied", ["request_permission", "open_system_settings"], "denied"],
    ["still undecided", false, "notDetermined", "notDetermined", ["request_permission", "open_system_settings"], "notDetermined"],
    ["unknown", false, "unknown", "unknown", ["request_permission", "open_system_settings"], "unknown"],
  ])("%s", async (_name, onWindows, current, answer, sent, result) => {
    windows.on = onWindows;
    expect(await flow("microphone", current, answer)).toBe(result);
    expect(fake.sent()).toEqual(sent);
    if (sent.includes("open_system_settings")) expect(fake.lastArgs("open_system_settings")).toEqual({ kind: "microphone" });
  });

  it("system audio applies only outside Windows; the microphone always", () => {
    expect([permissionApplies("microphone"), permissionApplies("systemAudio")]).toEqual([true, true]);
    windows.on = true;
    expect([permissionApplies("microphone"), permissionApplies("systemAudio")]).toEqual([true, false]);
  });
});
