#include "qx/desktop/commands/glossary_import.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qx/store/store.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {

namespace {

// Only A to Z are folded: the store's unique index compares sources the same way.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view field(const std::vector<std::string>& row, std::size_t i) {
    return i < row.size() ? unicode::trim(row[i]) : std::string_view();
}

GlossaryMode mode_of(std::string_view word) {
    const std::string w = unicode::to_lower(word);
    if (w == "keep" || w == "keeporiginal" || w == "不翻译") return GlossaryMode::KeepOriginal;
    return GlossaryMode::Translate;
}

GlossaryScope scope_of(std::string_view word, GlossaryScope fallback) {
    const std::string w = unicode::to_lower(word);
    if (w == "team" || w == "团队") return GlossaryScope::Team;
    if (w == "personal" || w == "我的") return GlossaryScope::Personal;
    return fallback;
}

}  // namespace

CsvRows parse_glossary_csv(std::string_view text) {
    CsvRows rows;
    std::vector<std::string> row;
    std::string buffer;
    bool quoted = false;
    // Quotes, commas and line ends are ASCII, which never occurs inside a multi-byte
    // UTF-8 character, so walking bytes reads the same as walking characters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                buffer += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                buffer += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        switch (c) {
            case ',': row.push_back(std::exchange(buffer, {})); break;
            case '\n':
                row.push_back(std::exchange(buffer, {}));
                rows.push_back(std::exchange(row, {}));
                break;
            case '\r': break;
            case '"': quoted = true; break;
            default: buffer += c; break;
        }
    }
    if (!buffer.empty() || !row.empty()) {
        row.push_back(std::move(buffer));
        rows.push_back(std::move(row));
    }
    return rows;
}

store::StoreResult<ImportedRows> import_glossary_csv(store::Store& store, std::string_view csv, Language source_lang,
                                                     Language target_lang, GlossaryScope default_scope) {
    // A file the import would hold the store up with is refused before it is read.
    if (csv.size() > kMaxImportBytes) {
        return std::unexpected(store::StoreError::invalid(
            fmt::format("glossary file is too large ({} bytes; at most {} MiB)", csv.size(), kMaxImportBytes >> 20)));
    }
    CsvRows rows = parse_glossary_csv(csv);
    store::drop_blank_rows(rows);

    // The rows as terms, in file order.
    std::vector<store::GlossaryTermInput> terms;
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const auto& row = rows[n];
        const std::string_view source = field(row, 0);
        if (source.empty()) continue;
        if (n == 0 && ascii_lower(source) == "source") continue;
        if (terms.size() == kMaxImportTerms) {
            return std::unexpected(store::StoreError::invalid(
                fmt::format("glossary file has too many terms (at most {})", kMaxImportTerms)));
        }
        const std::string_view target = field(row, 1);
        terms.push_back(store::GlossaryTermInput{
            .source = std::string(source),
            .target = target.empty() ? std::nullopt : std::optional<std::string>(target),
            .mode = target.empty() ? GlossaryMode::KeepOriginal : mode_of(field(row, 2)),
            .scope = scope_of(field(row, 3), default_scope),
            .source_lang = source_lang,
            .target_lang = target_lang,
        });
    }

    // Stored a batch at a time; each row finds the terms stored before it, the file's
    // own earlier rows included.
    std::size_t imported = 0;
    for (std::size_t at = 0; at < terms.size(); at += kImportBatchRows) {
        const std::size_t n = std::min(kImportBatchRows, terms.size() - at);
        store::GlossaryImport batch = store.import_glossary_terms(std::span(terms).subspan(at, n));
        imported += batch.stored;
        if (!batch.error) continue;
        if (imported == 0) return std::unexpected(std::move(*batch.error));
        return ImportedRows{.imported = static_cast<std::uint32_t>(imported),
                            .skipped = static_cast<std::uint32_t>(terms.size() - imported),
                            .stopped_by = std::move(batch.error)};
    }
    return ImportedRows{.imported = static_cast<std::uint32_t>(imported)};
}

}  // namespace qx::desktop
