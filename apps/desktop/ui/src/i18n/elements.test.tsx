// Texts drawn with React elements in some placeholders.
import { renderToStaticMarkup } from "react-dom/server";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { textWithElements, translateElements } from "./elements";
import { setLocale } from "./locale";
import { loadLocale } from "./tables";

vi.mock("../runtime/platform", () => ({ isWindows: () => false }));

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

describe("elements in texts", () => {
  it("draws a key cap inside the hold-to-talk hint", () => {
    const html = renderToStaticMarkup(<p>{translateElements("channels.speak.holdToSpeak", { key: <kbd>⌥ Space</kbd> })}</p>);
    expect(html).toBe("<p>Hold<kbd>⌥ Space</kbd>to talk</p>");
  });

  it("draws links and fills the rest as text", () => {
    setLocale("zh-CN");
    const html = renderToStaticMarkup(
      <p>
        {translateElements("account.signIn.legal", {
          terms: <button>服务条款</button>,
          privacy: <button>隐私政策</button>,
        })}
      </p>,
    );
    expect(html).toBe("<p>继续即表示你同意<button>服务条款</button>和<button>隐私政策</button></p>");
  });

  it("works on a text that is not a key", () => {
    const html = renderToStaticMarkup(<span>{textWithElements("{n} × {key} · {product}", { key: <b>A</b> }, { n: 2 })}</span>);
    expect(html).toBe("<span>2 × <b>A</b> · Orvandelle</span>");
  });
});
