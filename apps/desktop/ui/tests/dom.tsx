// A React root in the document for component tests: made before each test of the file
// (or describe block) that asks for it, unmounted and removed after.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

// Lets act() flush React's work inside the tests.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface DomRoot {
  /** The element the components are drawn into (attached to the document). */
  readonly host: HTMLElement;
  /** Renders (or re-renders) into the host and lets React finish. */
  render(node: ReactNode): Promise<void>;
}

export function useDomRoot(): DomRoot {
  let host: HTMLElement | null = null;
  let root: Root | null = null;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    host?.remove();
    root = null;
    host = null;
  });
  return {
    get host() {
      if (host === null) throw new Error("the DOM root exists only inside a test");
      return host;
    },
    render: (node) => act(async () => root?.render(node)),
  };
}
