import { getRuntime, isNative } from "./runtime";

/** Size and move operations on the page's own window; they do nothing in the browser preview. */
export const windowHelpers = {
  isNative,
  async setCurrentSize(width: number, height: number): Promise<void> {
    const runtime = await getRuntime();
    await runtime.windows.setCurrentSize(width, height);
  },
  async setCurrentHeightKeepingBottom(height: number): Promise<void> {
    const runtime = await getRuntime();
    await runtime.windows.setCurrentHeightKeepingBottom(height);
  },
  async startDragging(): Promise<void> {
    const runtime = await getRuntime();
    await runtime.windows.startDragging();
  },
  async toggleMaximize(): Promise<void> {
    const runtime = await getRuntime();
    await runtime.windows.toggleMaximize();
  },
};
