// The runtime layer shared by all pages: how a page reaches the application.
export * from "./types";
export * from "./names";
export { normalizeError, isAppError } from "./errors";
export { isNative, getRuntime } from "./runtime";
export { invokeCommand, writeUiLog, installErrorHooks, listenEvent } from "./client";
export * from "./commands";
export * from "./events";
export { windowHelpers } from "./window";
export { productIdentity, productInfo, type ProductInfo } from "./product";
export {
  platform,
  isWindows,
  isLinuxKeyboard,
  applyRootClasses,
  applyAccessibilityClasses,
  accessibilityFromMediaQueries,
  accessibilityFromRootClasses,
} from "./platform";
export { queryParam, hasQueryParam } from "./url";
export type * from "./records";
export type { CommandArgsOf, CommandReply, EventPayload, CommandArgsParam } from "./protocol";
