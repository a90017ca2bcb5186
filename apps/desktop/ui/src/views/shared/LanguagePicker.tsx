// Choosing a session language: a searchable popover, and the field that opens it.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { translate } from "../../i18n";
import type { Language } from "../../runtime";
import { cycleIndex, useDismiss } from "./dismiss";
import { hasSpeech, languageGloss, longAutonym, pickerSections } from "./languages";
import { Icon } from "./Icon";

export interface LanguagePickerProps {
  /** The accessible name, given by the caller ("Your language", …). */
  label: string;
  value: Language;
  onChoose(code: Language): void;
  onClose(): void;
  /** The control that opened the picker; presses on it are not presses outside. */
  anchor?: RefObject<HTMLElement | null>;
}

/**
 * A search box over the language list. The arrow keys move the highlight in a cycle and
 * Enter chooses; the highlight starts at the current value and goes back to the first
 * row whenever the search changes. Choosing, Escape or a press outside closes it.
 */
export function LanguagePicker({ label, value, onChoose, onClose, anchor }: LanguagePickerProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [query, setQuery] = useState("");
  const sections = useMemo(() => pickerSections(query), [query]);
  const rows = useMemo(() => sections.flatMap((section) => section.codes), [sections]);
  const [highlight, setHighlight] = useState(() => Math.max(0, rows.indexOf(value)));
  useDismiss(ref, true, onClose, anchor);

  useEffect(() => {
    ref.current?.querySelector<HTMLElement>(`[data-row="${highlight}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [highlight]);

  const choose = (code: Language) => {
    onChoose(code);
    onClose();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setHighlight((at) => Math.max(0, cycleIndex(at, event.key === "ArrowDown" ? 1 : -1, rows.length)));
    } else if (event.key === "Enter") {
      event.preventDefault();
      const code = rows[highlight];
      if (code !== undefined) choose(code);
    }
  };

  let row = 0;
  return (
    <div ref={ref} className="language-picker" role="dialog" aria-label={label} onKeyDown={onKeyDown}>
      <input
        className="language-picker-search"
        type="search"
        autoFocus
        value={query}
        placeholder={translate("languages.picker.search")}
        aria-label={translate("languages.picker.search")}
        onChange={(event) => {
          setQuery(event.target.value);
          setHighlight(0);
        }}
      />
      <div className="language-picker-list" role="listbox" aria-label={label}>
        {rows.length === 0 && <p className="language-picker-empty">{translate("languages.picker.empty", { query })}</p>}
        {sections.map((section) => (
          <div key={section.title ?? "results"} role="group" aria-label={section.title === null ? undefined : translate(section.title)}>
            {section.title !== null && <div className="language-picker-heading">{translate(section.title)}</div>}
            {section.codes.map((code) => {
              const index = row++;
              const gloss = languageGloss(code);
              return (
                <div
                  key={code}
                  role="option"
                  data-row={index}
                  data-code={code}
                  aria-selected={code === value}
                  className={index === highlight ? "language-row highlighted" : "language-row"}
                  onPointerMove={() => setHighlight(index)}
                  onClick={() => choose(code)}
                >
                  <span className="language-row-name">{longAutonym(code)}</span>
                  {gloss !== null && <span className="language-row-gloss">{gloss}</span>}
                  {!hasSpeech(code) && (
                    <span className="language-row-badge" title={translate("languages.picker.textOnlyHint")}>
                      {translate("languages.picker.textOnly")}
                    </span>
                  )}
                  {code === value && <span className="language-row-check"><Icon name="check" /></span>}
                </div>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}

export interface LanguageFieldProps {
  /** The button's accessible name. */
  label: string;
  /** The picker's accessible name; the button's unless given. */
  pickerLabel?: string;
  value: Language;
  onChange(code: Language): void;
  disabled?: boolean;
}

/** A button showing the chosen language; it opens the picker below itself. */
export function LanguageField({ label, pickerLabel, value, onChange, disabled }: LanguageFieldProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <span className="language-field">
      <button
        ref={button}
        type="button"
        className="language-field-button"
        aria-label={label}
        aria-haspopup="dialog"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((was) => !was)}
      >
        <span>{longAutonym(value)}</span>
        <span className="chevron"><Icon name="chevronDown" /></span>
      </button>
      {open && <LanguagePicker label={pickerLabel ?? label} value={value} onChoose={onChange} onClose={() => setOpen(false)} anchor={button} />}
    </span>
  );
}
