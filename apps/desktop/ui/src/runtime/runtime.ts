import { findBridge } from "./bridge";
import type { UiRuntime } from "./types";

/** True when the page runs inside the application (the kit's IPC bridge is present). */
export function isNative(): boolean {
  return findBridge() !== null;
}

// Created on first use, then fixed for the page's life. There is no fallback from
// the native runtime to the preview: if the module cannot be loaded, every command
// and subscription of the page fails.
let runtime: Promise<UiRuntime> | null = null;

/** The page's one runtime: the native adapter inside the application, else the browser preview. */
export function getRuntime(): Promise<UiRuntime> {
  runtime ??= loadRuntime();
  return runtime;
}

async function loadRuntime(): Promise<UiRuntime> {
  const bridge = findBridge();
  if (bridge !== null) {
    const { createNativeRuntime } = await import("./native");
    return createNativeRuntime(bridge);
  }
  const { getMockRuntime } = await import("../preview/mock");
  return getMockRuntime();
}
