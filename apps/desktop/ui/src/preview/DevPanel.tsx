// The developer panel of the browser preview: links to the three pages, buttons that
// raise alerts, and switches for the accessibility preferences. Never shown inside the
// application, nor when the page URL has a `clean` parameter.
import { useEffect, useState } from "react";
import { translate } from "../i18n";
import { accessibilityFromRootClasses, applyAccessibilityClasses, hasQueryParam, isNative, type AccessibilityPrefs } from "../runtime";
import type { MockControls } from "./mock";

const pageLinks = [
  ["main", "/"],
  ["overlay", "/overlay.html"],
  ["tray", "/tray.html"],
] as const;

const prefKeys: readonly (keyof AccessibilityPrefs)[] = [
  "reduceTransparency",
  "increaseContrast",
  "reduceMotion",
];

export function DevPanel() {
  if (isNative() || hasQueryParam("clean")) return null;
  return <DevPanelBody />;
}

function DevPanelBody() {
  const [controls, setControls] = useState<MockControls | null>(null);
  const [open, setOpen] = useState(false);
  const [prefs, setPrefs] = useState<AccessibilityPrefs>(accessibilityFromRootClasses);

  useEffect(() => {
    let live = true;
    import("./mock").then(
      ({ getMockRuntime }) => live && setControls(getMockRuntime().controls),
      () => console.error("[dev] mock controls unavailable"),
    );
    return () => {
      live = false;
    };
  }, []);

  if (controls === null) return null;

  const toggle = (key: keyof AccessibilityPrefs) => {
    const next = { ...accessibilityFromRootClasses(), [key]: !accessibilityFromRootClasses()[key] };
    applyAccessibilityClasses(next);
    setPrefs(next);
    controls.setAccessibility(next);
  };

  return (
    <div className="dev-panel" data-testid="dev-panel">
      <button type="button" className="dev-toggle" onClick={() => setOpen(!open)}>
        DEV
      </button>
      {open && (
        <section aria-label={translate("dev.panel")}>
          <h3>{translate("dev.windows")}</h3>
          <ul>
            {pageLinks.map(([label, href]) => (
              <li key={label}>
                <a href={href}>{label}</a>
              </li>
            ))}
          </ul>
          <h3>{translate("dev.raiseAlert")}</h3>
          {controls.alertKinds.map((kind) => (
            <button type="button" key={kind} onClick={() => controls.raiseAlert(kind)}>
              {kind}
            </button>
          ))}
          <h3>{translate("dev.accessibility")}</h3>
          {prefKeys.map((key) => (
            <label key={key}>
              <input type="checkbox" checked={prefs[key]} onChange={() => toggle(key)} />
              {translate(`dev.${key}`)}
            </label>
          ))}
        </section>
      )}
    </div>
  );
}
