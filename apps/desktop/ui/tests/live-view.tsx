// The live view as its component tests draw it, against the scripted runtime `fake`: the
// interface in English, the runtime and the system lines started over, the default
// settings and the session store holding `session()` before each test, console errors
// kept quiet. A test file imports this after its mocks, as it imports the view.
import { MemoryRouter } from "react-router";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { loadLocale, setLocale } from "../src/i18n";
import { sessionStore, settingsStore } from "../src/state";
import type { SessionStoreState } from "../src/state/session";
import { LiveView } from "../src/views/live/LiveView";
import { resetSystemLines } from "../src/views/live/systemLines";
import { useDomRoot } from "./dom";
import type { FakeRuntime } from "./fake-runtime";
import { settings } from "./fixtures";

export function useLiveView(fake: FakeRuntime, session: () => Partial<SessionStoreState>) {
  const dom = useDomRoot();
  beforeAll(() => loadLocale("en"));
  beforeEach(() => {
    setLocale("en");
    fake.reset();
    resetSystemLines();
    settingsStore.setState({ settings: settings() });
    sessionStore.setState(session());
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());
  /** Draws the live view at its route. */
  const show = () =>
    dom.render(
      <MemoryRouter initialEntries={["/live"]}>
        <LiveView />
      </MemoryRouter>,
    );
  return { dom, show };
}
