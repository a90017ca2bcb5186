// The preview's glossary store: starts with the sample terms of the current settings and
// keeps the terms added, edited, deleted and imported in the page.
import type { GlossaryImportResult, GlossaryQuery, GlossaryScope, GlossaryTerm, GlossaryTermInput, ImportGlossaryRequest, Settings } from "../runtime/records";
import { sampleGlossary } from "./samples";

const fail = (code: string, message: string): never => {
  throw { code, message };
};

/** The fields of one CSV line; quoted fields may hold commas and doubled quotes. */
export function csvFields(line: string): string[] {
  const fields: string[] = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const ch = line[i] as string;
    if (quoted) {
      if (ch === '"' && line[i + 1] === '"') {
        field += '"';
        i += 1;
      } else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") {
      fields.push(field);
      field = "";
    } else field += ch;
  }
  fields.push(field);
  return fields.map((f) => f.trim());
}

const keepWords = new Set(["keeporiginal", "不翻译"]);
const scopeWords: Record<string, GlossaryScope> = { 团队: "team", 我的: "personal", team: "team", personal: "personal" };

export class PreviewGlossary {
  private terms: GlossaryTerm[] | null = null;
  private counter = 0;

  constructor(private readonly settings: () => Settings) {}

  /** Every term; the samples of the current settings until the first change. */
  all(): GlossaryTerm[] {
    return this.terms ?? sampleGlossary(this.settings());
  }

  list(query: GlossaryQuery): GlossaryTerm[] {
    const search = (query.search ?? "").trim().toLowerCase();
    return this.all().filter(
      (term) =>
        (query.scope === null || term.scope === query.scope) &&
        (query.sourceLang === null || term.sourceLang === query.sourceLang) &&
        (query.targetLang === null || term.targetLang === query.targetLang) &&
        (search === "" || term.source.toLowerCase().includes(search) || (term.target ?? "").toLowerCase().includes(search)),
    );
  }

  upsert(input: GlossaryTermInput): GlossaryTerm {
    const source = input.source.trim();
    const target = input.mode === "keepOriginal" ? null : (input.target ?? "").trim();
    if (source === "" || target === "") fail("invalid_argument", "a term needs a source, and a translated term a target");
    const terms = this.all();
    const before = input.id === null ? undefined : terms.find((t) => t.id === input.id);
    if (input.id !== null && before === undefined) fail("not_found", `glossary term ${input.id}`);
    const term: GlossaryTerm = {
      id: before?.id ?? this.newId(),
      source,
      target,
      mode: input.mode,
      scope: input.scope,
      sourceLang: input.sourceLang,
      targetLang: input.targetLang,
      hitCount: before?.hitCount ?? 0,
      lastHitUnixMs: before?.lastHitUnixMs ?? null,
      createdAtUnixMs: before?.createdAtUnixMs ?? Date.now(),
    };
    this.terms = before === undefined ? [...terms, term] : terms.map((t) => (t.id === term.id ? term : t));
    return term;
  }

  delete(id: string): void {
    const terms = this.all();
    if (!terms.some((t) => t.id === id)) fail("not_found", `glossary term ${id}`);
    this.terms = terms.filter((t) => t.id !== id);
  }

  /** One term per line with a source: source, target, then optional mode and scope words. */
  importCsv(request: ImportGlossaryRequest): GlossaryImportResult {
    let imported = 0;
    let skipped = 0;
    for (const line of request.csv.split(/\r?\n/)) {
      if (line.trim() === "") continue;
      const [source = "", target = "", modeWord = "", scopeWord = ""] = csvFields(line);
      const keep = keepWords.has(modeWord.toLowerCase());
      if (source === "" || (!keep && target === "")) {
        skipped += 1;
        continue;
      }
      this.upsert({
        id: null,
        source,
        target: keep ? null : target,
        mode: keep ? "keepOriginal" : "translate",
        scope: scopeWords[scopeWord.toLowerCase()] ?? request.scope,
        sourceLang: request.sourceLang,
        targetLang: request.targetLang,
      });
      imported += 1;
    }
    return { imported, skipped };
  }

  private newId(): string {
    this.counter += 1;
    return `term-new-${this.counter}`;
  }
}
