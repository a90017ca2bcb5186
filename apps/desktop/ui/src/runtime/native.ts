import { builtinWindowCommands as w, type IpcBridge } from "./bridge";
import type { CommandArgs, UiRuntime, Unlisten } from "./types";

interface Position {
  x: number;
  y: number;
}
interface Size {
  width: number;
  height: number;
}

/** The runtime of a page inside the application: forwards everything to the kit's bridge. */
export function createNativeRuntime(bridge: IpcBridge): UiRuntime {
  const call = (command: string, args: CommandArgs = {}) => bridge.invoke(command, args);

  return {
    invoke: (command, args) => call(command, args ?? {}),

    async listen(event, handler): Promise<Unlisten> {
      const id = await bridge.listen(event, handler);
      return () => bridge.unlisten(event, id);
    },

    windows: {
      async setCurrentSize(width, height) {
        await call(w.setSize, { width, height });
      },

      // Grows or shrinks the window upwards: the bottom edge stays put.
      async setCurrentHeightKeepingBottom(height) {
        const scale = (await call(w.scaleFactor)) as number;
        const position = (await call(w.outerPosition)) as Position;
        const size = (await call(w.outerSize)) as Size;
        const x = position.x / scale;
        const y = position.y / scale;
        const oldWidth = size.width / scale;
        const oldHeight = size.height / scale;
        await call(w.setSize, { width: oldWidth, height });
        await call(w.setPosition, { x, y: y + oldHeight - height });
      },

      async startDragging() {
        await call(w.startDragging);
      },

      async toggleMaximize() {
        await call(w.toggleMaximize);
      },
    },
  };
}
