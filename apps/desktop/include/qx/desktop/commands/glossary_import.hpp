#pragma once

// Reading a glossary CSV file into terms: the parser and the import of its rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/model/glossary_term.hpp"
#include "qx/model/language.hpp"
#include "qx/store/store_error.hpp"

namespace qx::store {
class Store;
}

namespace qx::desktop {

using CsvRows = std::vector<std::vector<std::string>>;

// Reads the text row by row. Commas separate fields and line feeds rows; double quotes
// open and close quoting anywhere in a field ("" inside quotes is one quote); a carriage
// return outside quotes is dropped wherever it stands. Nothing is ever refused: an
// unclosed quote runs to the end. A final line without a line feed counts; a final line
// feed adds no empty row. No byte-order mark is removed.
//
// Each row goes to `row` as its first `kept_fields` fields (at least one) and the number
// of fields it had; the fields after those are counted but not kept. The fields' buffers
// are reused from row to row, so the reader holds no more than one row's kept fields
// however many rows or fields the text has. `row` returns false to stop the reading.
using CsvRowFn = std::function<bool(std::span<const std::string> fields, std::size_t field_count)>;
void read_glossary_csv(std::string_view text, std::size_t kept_fields, const CsvRowFn& row);

// Every row with all its fields (read_glossary_csv keeping every field).
[[nodiscard]] CsvRows parse_glossary_csv(std::string_view text);

// The columns an import reads of each row: source, target, mode word, scope word.
inline constexpr std::size_t kImportColumns = 4;

// The largest glossary file an import reads, in bytes of text (5 MiB).
inline constexpr std::size_t kMaxImportBytes = 5 * 1024 * 1024;
// The most terms one file may hold (rows that name a source).
inline constexpr std::size_t kMaxImportTerms = 10'000;
// The most rows stored in one transaction: other users of the store wait for at most one
// batch at a time.
inline constexpr std::size_t kImportBatchRows = 500;

// What an import stored: `imported` rows (new terms or updates) and, when a store failure
// stopped it, the `skipped` rows after the failure (the failing one included) and that
// failure.
struct ImportedRows {
    std::uint32_t imported = 0;
    std::uint32_t skipped = 0;
    std::optional<store::StoreError> stopped_by;
};

// Stores the rows of a glossary file (source, target, mode word, scope word) as terms
// in `source_lang` -> `target_lang`. Blank rows, a first row whose source is "source"
// (the header) and rows without a source are passed over; a row without a target is
// "keepOriginal"; a source already stored in the row's scope and languages (ASCII case
// ignored), also by an earlier row of the file, is updated in place. A text over
// kMaxImportBytes or with more than kMaxImportTerms terms is refused (Invalid) before
// anything is stored. Rows are stored in order, kImportBatchRows per transaction; a store
// failure stops the import, the rows before it staying stored. Returns how many rows
// were stored and how many were not; a failure before any row was stored is the error.
[[nodiscard]] store::StoreResult<ImportedRows> import_glossary_csv(store::Store& store, std::string_view csv,
                                                                  Language source_lang, Language target_lang,
                                                                  GlossaryScope default_scope);

}  // namespace qx::desktop
