// The glossary: the user's terms for one language direction, with owner tabs, a search,
// a draft row to add or edit a term, deleting and importing a CSV file.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useSearchParams } from "react-router";
import { useStore } from "zustand";
import { translate } from "../../i18n";
import {
  deleteGlossaryTerm,
  importGlossaryCsv,
  listGlossary,
  normalizeError,
  upsertGlossaryTerm,
  type AppError,
  type GlossaryTerm,
} from "../../runtime";
import { alertStore, errorText, notify, reportError, settingsStore } from "../../state";
import { MenuButton } from "../live/MenuButton";
import { languageDirectionText } from "../shared/languages";
import { useNow } from "../shared/time";
import {
  draftInput,
  draftOf,
  filterTerms,
  glossaryDirections,
  lastHitText,
  newDraft,
  ownerTabs,
  pageSize,
  type Direction,
  type Draft,
  type OwnerTab,
} from "./model";
import "./glossary.css";
import { Icon } from "../shared/Icon";

const everyTerm = { scope: null, search: null, sourceLang: null, targetLang: null } as const;

/**
 * The largest glossary file the application imports, in bytes (5 MiB). The file's bytes are
 * what counts: only a file that is UTF-8 text is sent, whose text the native side counts in
 * the same bytes.
 */
const maxImportBytes = 5 * 1024 * 1024;

/** The file's text, or why it is not imported. */
async function readImportFile(file: File): Promise<{ csv: string } | { refused: string }> {
  // A file over the limit is refused by its size, before it is read.
  if (file.size > maxImportBytes) return { refused: translate("glossary.fileTooLarge", { n: maxImportBytes / (1024 * 1024) }) };
  try {
    return { csv: new TextDecoder("utf-8", { fatal: true }).decode(await file.arrayBuffer()) };
  } catch (failure) {
    if (failure instanceof TypeError) return { refused: translate("glossary.fileNotUtf8") };
    throw failure;
  }
}

const directionText = (d: Direction) => languageDirectionText({ mine: d.sourceLang, theirs: d.targetLang });

export function GlossaryView() {
  const settings = useStore(settingsStore, (s) => s.settings);
  const directions = glossaryDirections(settings);
  const [directionIndex, setDirectionIndex] = useState<0 | 1>(0);
  const direction = directions[directionIndex];
  const [tab, setTab] = useState<OwnerTab>("all");
  const [search, setSearch] = useState("");
  const [shown, setShown] = useState(pageSize);
  const [terms, setTerms] = useState<GlossaryTerm[] | null>(null);
  const [loadError, setLoadError] = useState<AppError | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [params, setParams] = useSearchParams();
  const addSource = params.get("add");
  const fileInput = useRef<HTMLInputElement>(null);
  const now = useNow(60_000);

  // Only the answer to the latest load counts: an older list never replaces a newer one.
  const loads = useRef(0);
  const load = useCallback(() => {
    const ticket = ++loads.current;
    listGlossary({ ...everyTerm }).then(
      (list) => {
        if (ticket !== loads.current) return;
        setTerms(list);
        setLoadError(null);
      },
      (failure: unknown) => {
        if (ticket === loads.current) setLoadError(normalizeError(failure));
        reportError(failure);
      },
    );
  }, []);
  useEffect(load, [load]);

  // Arriving with a term to add opens a new team term with that source.
  useEffect(() => {
    if (addSource !== null) setDraft(newDraft(addSource, "team"));
  }, [addSource]);

  const closeDraft = () => {
    setDraft(null);
    if (params.has("add")) {
      setParams(
        (before) => {
          const next = new URLSearchParams(before);
          next.delete("add");
          return next;
        },
        { replace: true },
      );
    }
  };

  const filtered = useMemo(() => filterTerms(terms ?? [], direction, tab, search), [terms, direction, tab, search]);
  const resetShown = () => setShown(pageSize);
  const visible = filtered.matches.slice(0, shown);
  const rest = filtered.matches.length - visible.length;

  /** Stores the draft; returns the field to fix first when it cannot be stored as it is. */
  const save = async (value: Draft): Promise<"source" | "target" | null> => {
    const result = draftInput(value, direction);
    if ("fix" in result) return result.fix;
    try {
      const saved = await upsertGlossaryTerm(result.input);
      if (value.id === null) notify(translate("glossary.addedTerm", { term: saved.source }));
      closeDraft();
      load();
    } catch (failure) {
      reportError(failure);
    }
    return null;
  };

  const remove = async (term: GlossaryTerm) => {
    try {
      await deleteGlossaryTerm(term.id);
      notify(translate("glossary.deleted", { term: term.source }));
      load();
    } catch (failure) {
      reportError(failure);
    }
  };

  const importFile = async (file: File) => {
    try {
      const read = await readImportFile(file);
      if ("refused" in read) {
        // Shown until dismissed, as the other failures are.
        alertStore.getState().pushNotice({ tone: "error", text: read.refused });
        return;
      }
      const { csv } = read;
      const result = await importGlossaryCsv({ csv, ...direction, scope: tab === "personal" ? "personal" : "team" });
      // Rows after a store failure are not stored; the ones before it are.
      if (result.skipped > 0) {
        notify(translate("glossary.importedSome", { count: result.imported, total: result.imported + result.skipped }), "error");
      } else {
        notify(translate("glossary.imported", { count: result.imported }));
      }
      load();
    } catch (failure) {
      reportError(failure);
    }
  };

  const draftRow = (value: Draft) => (
    <DraftRow key={value.id ?? "new"} draft={value} onChange={setDraft} onSave={save} onCancel={closeDraft} />
  );

  return (
    <div className="glossary-view" data-testid="glossary-view">
      <header className="glossary-header">
        <div>
          <h1>{translate("glossary.title")}</h1>
          <p className="muted">{translate("glossary.subtitle")}</p>
        </div>
        <span className="glossary-spacer" />
        <button type="button" data-action="import" onClick={() => fileInput.current?.click()}>
          {translate("glossary.import")}
        </button>
        <input
          ref={fileInput}
          type="file"
          accept=".csv,text/csv"
          hidden
          data-testid="glossary-file"
          onChange={(event) => {
            const input = event.currentTarget;
            const file = input.files?.[0];
            // Cleared each time, so that the same file can be chosen again.
            input.value = "";
            if (file !== undefined) void importFile(file);
          }}
        />
        <button type="button" className="primary" data-action="add" onClick={() => setDraft(newDraft("", tab === "personal" ? "personal" : "team"))}>
          {translate("glossary.add")}
        </button>
      </header>
      <div className="glossary-toolbar">
        <div role="tablist" aria-label={translate("glossary.tabsLabel")} className="glossary-tabs">
          {ownerTabs.map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              data-tab={name}
              aria-selected={tab === name}
              onClick={() => {
                setTab(name);
                resetShown();
              }}
            >
              {translate(`glossary.tabs.${name}`)} <span className="glossary-count">{filtered.counts[name]}</span>
            </button>
          ))}
        </div>
        <select
          aria-label={translate("glossary.languagePair")}
          value={directionIndex}
          data-control="direction"
          onChange={(event) => {
            setDirectionIndex(event.currentTarget.value === "1" ? 1 : 0);
            resetShown();
          }}
        >
          {directions.map((d, i) => (
            <option key={i} value={i}>
              {directionText(d)}
            </option>
          ))}
        </select>
        <input
          type="search"
          className="glossary-search"
          aria-label={translate("glossary.searchLabel")}
          placeholder={translate("glossary.searchPlaceholder")}
          value={search}
          onChange={(event) => {
            setSearch(event.currentTarget.value);
            resetShown();
          }}
        />
      </div>
      {loadError !== null && (
        <p className="inline-notice" data-tone="error" role="alert">
          {errorText(loadError)}
        </p>
      )}
      <div className="glossary-list" role="table" aria-label={translate("glossary.listLabel")}>
        <div className="glossary-row glossary-columns" role="row">
          <span role="columnheader">{translate("glossary.columns.source")}</span>
          <span role="columnheader">{translate("glossary.columns.target")}</span>
          <span role="columnheader">{translate("glossary.columns.mode")}</span>
          <span role="columnheader">{translate("glossary.columns.scope")}</span>
          <span role="columnheader">{translate("glossary.columns.lastHit")}</span>
          <span role="columnheader" />
        </div>
        {draft !== null && draft.id === null && draftRow(draft)}
        {visible.map((term) =>
          draft !== null && draft.id === term.id ? draftRow(draft) : <TermRow key={term.id} term={term} now={now} onEdit={() => setDraft(draftOf(term))} onDelete={() => void remove(term)} />,
        )}
        {draft === null && terms !== null && filtered.directionEmpty && <p className="glossary-empty muted">{translate("glossary.empty")}</p>}
        {draft === null && !filtered.directionEmpty && filtered.matches.length === 0 && <p className="glossary-empty muted">{translate("glossary.noResults")}</p>}
      </div>
      {rest > 0 && (
        <button type="button" className="glossary-more" data-action="show-more" onClick={() => setShown(shown + pageSize)}>
          {translate("common.showMore", { n: Math.min(pageSize, rest) })}
        </button>
      )}
      <p className="glossary-footer muted">{translate("glossary.footerHint")}</p>
    </div>
  );
}

function TermRow({ term, now, onEdit, onDelete }: { term: GlossaryTerm; now: number; onEdit(): void; onDelete(): void }) {
  const keep = term.mode === "keepOriginal";
  return (
    <div className="glossary-row" role="row" data-term-id={term.id}>
      <span role="cell" className="glossary-source">
        {term.source}
      </span>
      <span role="cell" className={keep ? "glossary-target muted" : "glossary-target"}>
        {keep ? translate("glossary.keepOriginal") : term.target}
      </span>
      <span role="cell">
        <span className="glossary-chip" data-mode={term.mode}>
          {translate(`glossary.modes.${term.mode}`)}
        </span>
      </span>
      <span role="cell">{translate(`glossary.scopes.${term.scope}`)}</span>
      <span role="cell" className="muted">
        {lastHitText(term, now)}
      </span>
      <span role="cell" className="glossary-actions">
        <MenuButton
          control="term-menu"
          className="glossary-menu-button"
          menuClassName="end"
          label={translate("glossary.moreActions", { term: term.source })}
          entries={[
            { kind: "item", id: "edit", label: translate("common.edit"), run: onEdit },
            { kind: "item", id: "delete", label: translate("common.delete"), danger: true, run: onDelete },
          ]}
        >
          <Icon name="more" />
        </MenuButton>
      </span>
    </div>
  );
}

interface DraftRowProps {
  draft: Draft;
  onChange(draft: Draft): void;
  /** Stores the draft, or names the field to fix first. */
  onSave(draft: Draft): Promise<"source" | "target" | null>;
  onCancel(): void;
}

function DraftRow({ draft, onChange, onSave, onCancel }: DraftRowProps) {
  const sourceField = useRef<HTMLInputElement>(null);
  const targetField = useRef<HTMLInputElement>(null);
  const saving = useRef(false);
  const keep = draft.mode === "keepOriginal";
  const sourceEmpty = draft.source.trim() === "";

  useEffect(() => sourceField.current?.focus(), []);

  const save = async () => {
    if (saving.current) return;
    saving.current = true;
    try {
      const fix = await onSave(draft);
      if (fix !== null) (fix === "source" ? sourceField : targetField).current?.focus();
    } finally {
      saving.current = false;
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" && !(event.target instanceof HTMLButtonElement)) {
      event.preventDefault();
      void save();
    } else if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    }
  };

  return (
    <div className="glossary-row glossary-draft" role="row" data-testid="glossary-draft" data-term-id={draft.id ?? undefined} onKeyDown={onKeyDown}>
      <span role="cell">
        <input
          ref={sourceField}
          data-field="source"
          aria-label={translate("glossary.columns.source")}
          aria-invalid={sourceEmpty}
          placeholder={translate("glossary.sourcePlaceholder")}
          value={draft.source}
          onChange={(event) => onChange({ ...draft, source: event.currentTarget.value })}
        />
      </span>
      <span role="cell">
        <input
          ref={targetField}
          data-field="target"
          aria-label={translate("glossary.columns.target")}
          disabled={keep}
          placeholder={translate(keep ? "glossary.keepOriginal" : "glossary.targetPlaceholder")}
          value={keep ? "" : draft.target}
          onChange={(event) => onChange({ ...draft, target: event.currentTarget.value })}
        />
      </span>
      <span role="cell">
        <DraftChoice
          name="mode"
          value={draft.mode}
          options={["translate", "keepOriginal"] as const}
          label={(mode) => translate(`glossary.modes.${mode}`)}
          onChange={(mode) => onChange({ ...draft, mode })}
        />
      </span>
      <span role="cell">
        <DraftChoice
          name="scope"
          value={draft.scope}
          options={["team", "personal"] as const}
          label={(scope) => translate(`glossary.scopes.${scope}`)}
          onChange={(scope) => onChange({ ...draft, scope })}
        />
      </span>
      <span role="cell" className="glossary-draft-actions">
        <button type="button" data-action="cancel" onClick={onCancel}>
          {translate("common.cancel")}
        </button>
        <button type="button" className="primary" data-action="save" onClick={() => void save()}>
          {translate("common.save")}
        </button>
      </span>
    </div>
  );
}

interface DraftChoiceProps<V extends string> {
  name: "mode" | "scope";
  value: V;
  options: readonly V[];
  label(option: V): string;
  onChange(value: V): void;
}

/** The draft's mode or owner choice, labelled by its column head. */
function DraftChoice<V extends string>({ name, value, options, label, onChange }: DraftChoiceProps<V>) {
  return (
    <select data-field={name} aria-label={translate(`glossary.columns.${name}`)} value={value} onChange={(event) => onChange(event.currentTarget.value as V)}>
      {options.map((option) => (
        <option key={option} value={option}>
          {label(option)}
        </option>
      ))}
    </select>
  );
}
