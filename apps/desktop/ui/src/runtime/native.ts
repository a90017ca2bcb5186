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

  // A height change still waiting for its turn takes the newest height instead of
  // queueing another, as long as nothing was queued behind it.
  let waiting: { height: number; done: Promise<void> } | null = null;

  // One change of the window's size or place at a time, in the order asked for: each
  // reads the window as the one before it left it (a failed one holds nothing back). A
  // change queued behind a waiting height change ends its folding, so a later height
  // never runs before it.
  let last: Promise<void> = Promise.resolve();
  const oneAtATime = (change: () => Promise<void>): Promise<void> => {
    waiting = null;
    const run = last.then(change);
    last = run.catch(() => {});
    return run;
  };

  // Grows or shrinks the window upwards: the bottom edge stays put.
  const keepBottom = async (height: number) => {
    const scale = (await call(w.scaleFactor)) as number;
    const position = (await call(w.outerPosition)) as Position;
    const size = (await call(w.outerSize)) as Size;
    const x = position.x / scale;
    const y = position.y / scale;
    const oldWidth = size.width / scale;
    const oldHeight = size.height / scale;
    await call(w.setSize, { width: oldWidth, height });
    await call(w.setPosition, { x, y: y + oldHeight - height });
  };
  return {
    invoke: (command, args) => call(command, args ?? {}),

    async listen(event, handler): Promise<Unlisten> {
      const id = await bridge.listen(event, handler);
      return () => bridge.unlisten(event, id);
    },

    windows: {
      setCurrentSize(width, height) {
        return oneAtATime(async () => {
          await call(w.setSize, { width, height });
        });
      },

      setCurrentHeightKeepingBottom(height) {
        if (waiting !== null) {
          waiting.height = height;
          return waiting.done;
        }
        const entry = { height, done: Promise.resolve() };
        entry.done = oneAtATime(() => {
          if (waiting === entry) waiting = null;
          return keepBottom(entry.height);
        });
        waiting = entry;
        return entry.done;
      },

      async startDragging() {
        await call(w.startDragging);
      },

      toggleMaximize() {
        return oneAtATime(async () => {
          await call(w.toggleMaximize);
        });
      },
    },
  };
}
