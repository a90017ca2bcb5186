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

std::string_view field(std::span<const std::string> row, std::size_t i) {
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

void read_glossary_csv(std::string_view text, std::size_t kept_fields, const CsvRowFn& row) {
    kept_fields = std::max<std::size_t>(kept_fields, 1);
    std::vector<std::string> fields;  // the row's kept fields; their buffers are reused
    std::size_t count = 0;            // fields of the row so far
    std::string buffer;               // the field being read, while it is one that is kept
    bool quoted = false;
    const auto end_field = [&] {
        if (count < kept_fields) {
            if (fields.size() <= count) fields.emplace_back();
            fields[count].swap(buffer);
            buffer.clear();
        }
        ++count;
    };
    const auto end_row = [&] {
        end_field();
        const bool more = row(std::span<const std::string>(fields.data(), std::min(count, kept_fields)), count);
        count = 0;
        return more;
    };
    // Quotes, commas and line ends are ASCII, which never occurs inside a multi-byte
    // UTF-8 character, so walking bytes reads the same as walking characters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool keeping = count < kept_fields;
        if (quoted) {
            if (c != '"') {
                if (keeping) buffer += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                if (keeping) buffer += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        switch (c) {
            case ',': end_field(); break;
            case '\n':
                if (!end_row()) return;
                break;
            case '\r': break;
            case '"': quoted = true; break;
            default:
                if (keeping) buffer += c;
                break;
        }
    }
    if (!buffer.empty() || count > 0) (void)end_row();
}

CsvRows parse_glossary_csv(std::string_view text) {
    CsvRows rows;
    read_glossary_csv(text, std::numeric_limits<std::size_t>::max(),
                      [&](std::span<const std::string> fields, std::size_t) {
                          rows.emplace_back(fields.begin(), fields.end());
                          return true;
                      });
    return rows;
}

store::StoreResult<ImportedRows> import_glossary_csv(store::Store& store, std::string_view csv, Language source_lang,
                                                     Language target_lang, GlossaryScope default_scope) {
    // A file the import would hold the store up with is refused before it is read.
    if (csv.size() > kMaxImportBytes) {
        return std::unexpected(store::StoreError::invalid(
            fmt::format("glossary file is too large ({} bytes; at most {} MiB)", csv.size(), kMaxImportBytes >> 20)));
    }
    // The rows as terms, in file order, read one row at a time: blank rows (one blank
    // field) are passed over unnumbered, as are rows without a source and a first row
    // whose source is "source" (the header).
    std::vector<store::GlossaryTermInput> terms;
    std::size_t n = 0;
    bool too_many = false;
    read_glossary_csv(csv, kImportColumns, [&](std::span<const std::string> row, std::size_t field_count) {
        if (field_count == 1 && unicode::trim(row.front()).empty()) return true;
        const std::size_t number = n++;
        const std::string_view source = field(row, 0);
        if (source.empty()) return true;
        if (number == 0 && ascii_lower(source) == "source") return true;
        if (terms.size() == kMaxImportTerms) {
            too_many = true;
            return false;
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
        return true;
    });
    if (too_many) {
        return std::unexpected(
            store::StoreError::invalid(fmt::format("glossary file has too many terms (at most {})", kMaxImportTerms)));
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
