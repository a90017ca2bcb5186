// The segment renderer: settled and tentative text, glossary terms by UTF-16 offsets, search marks.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { segment } from "../../../tests/fixtures";
import type { GlossaryHit } from "../../runtime";
import { SegmentText, segmentPieces, usableHits } from "./SegmentText";

const hit = (start: number, end: number, termId = `t${start}`): GlossaryHit => ({ termId, start, end });
const short = (pieces: ReturnType<typeof segmentPieces>) =>
  pieces.map((p) => `${p.tentative ? "~" : ""}${p.termId === null ? "" : `[${p.termId}]`}${p.text}`);

describe("usable hits", () => {
  it.each<[string, GlossaryHit[], string[]]>([
    ["an overlapping later hit is dropped", [hit(0, 5), hit(3, 8)], ["t0"]],
    ["a hit ending beyond the text is dropped", [hit(6, 11)], []],
    ["an empty or reversed hit is dropped", [hit(2, 2), hit(4, 3)], []],
    ["a negative start is dropped", [hit(-1, 2)], []],
    ["hits are walked by start", [hit(6, 9), hit(0, 2)], ["t0", "t6"]],
    ["touching hits are both kept", [hit(0, 3), hit(3, 5)], ["t0", "t3"]],
    ["a hit inside a kept one is dropped", [hit(0, 9), hit(2, 4)], ["t0"]],
  ])("%s", (_name, hits, kept) => {
    expect(usableHits(hits, 10).map((h) => h.termId)).toEqual(kept);
  });
});

describe("pieces", () => {
  it.each<[string, Parameters<typeof segment>[2], number | undefined, string[]]>([
    ["partial: the stable part settled, the rest tentative", { stability: "partial", targetText: "Hello world" }, 6, ["Hello ", "~world"]],
    ["final: everything settled", { stability: "final", targetText: "Hello world" }, 6, ["Hello world"]],
    ["partial without a known stable length: all tentative", { stability: "partial", targetText: "Hello" }, undefined, ["~Hello"]],
    ["a stable length beyond the text is clamped", { stability: "partial", targetText: "Hello" }, 99, ["Hello"]],
    [
      "a term across the boundary is split and keeps its id",
      { stability: "partial", targetText: "use the API key now", glossaryHits: [hit(8, 15, "api")] },
      11,
      ["use the ", "[api]API", "~[api] key", "~ now"],
    ],
    [
      "the polished text replaces the raw one",
      { stability: "final", targetText: "raw", polishedTarget: "Polished Kubernetes", glossaryHits: [hit(9, 19, "k8s")] },
      undefined,
      ["Polished ", "[k8s]Kubernetes"],
    ],
    [
      "offsets count UTF-16 code units",
      { stability: "final", targetText: "😀 使用 API 接口", glossaryHits: [hit(6, 9, "api")] },
      undefined,
      ["😀 使用 ", "[api]API", " 接口"],
    ],
    ["an empty text has no pieces", { stability: "partial", targetText: "" }, 3, []],
    ["a boundary inside a surrogate pair moves before it", { stability: "partial", targetText: "a😃 ok" }, 2, ["a", "~😃 ok"]],
    ["a boundary inside a joined emoji sequence moves before it", { stability: "partial", targetText: "a👨\u200d👩\u200d👦" }, 6, ["a", "~👨\u200d👩\u200d👦"]],
  ])("%s", (_name, change, stable, expected) => {
    expect(short(segmentPieces(segment("s", 0, change), stable))).toEqual(expected);
  });
});

describe("rendering", () => {
  it("marks terms, tentative text, stability and polish", () => {
    const html = renderToStaticMarkup(
      <SegmentText segment={segment("s", 0, { stability: "partial", targetText: "the API key", glossaryHits: [hit(4, 7, "api")] })} stableLength={7} />,
    );
    expect(html).toBe(
      '<span class="segment-text" data-stability="partial" data-polished="false">' +
        '<span>the </span><span class="glossary-term" data-term-id="api">API</span><span class="tentative"> key</span></span>',
    );
  });

  it("highlights every case-insensitive match of the trimmed query, also inside terms", () => {
    const html = renderToStaticMarkup(
      <SegmentText
        segment={segment("s", 0, { targetText: "Key keys KEY (k.", glossaryHits: [hit(4, 8, "keys")] })}
        query="  key "
      />,
    );
    expect(html).toContain("<mark>Key</mark>");
    expect(html).toContain('<span class="glossary-term" data-term-id="keys"><mark>key</mark>s</span>');
    expect(html).toContain("<mark>KEY</mark>");
    const special = renderToStaticMarkup(<SegmentText segment={segment("s", 0, { targetText: "a (k. b" })} query="(k." />);
    expect(special).toContain("<mark>(k.</mark>");
  });

  it("a blank query marks nothing", () => {
    const html = renderToStaticMarkup(<SegmentText segment={segment("s", 0, { targetText: "text" })} query="  " />);
    expect(html).not.toContain("<mark>");
  });
});
