#include "qx/json_positioned.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "json_depth.hpp"

namespace qx::json {

using Json = nlohmann::json;

namespace {

// Where the parts of one object or array are in the text. Each container of the tree
// has one entry, found by the address of its member map or element vector (which
// stays put while the tree grows and when the tree is moved).
struct ContainerInfo {
    std::size_t end = 0;                                      // offset just after '}' or ']'
    std::unordered_map<std::string, std::size_t> value_end;  // objects: per key, offset after its value
    std::unordered_map<std::string, std::size_t> repeated;   // objects: keys seen again, offset after the repeat
    std::vector<std::size_t> element_end;                    // arrays: per element, offset after it
};

const void* address_of(const Json& container) {
    if (container.is_object()) return &container.get_ref<const Json::object_t&>();
    if (container.is_array()) return &container.get_ref<const Json::array_t&>();
    return nullptr;
}

// A character iterator that publishes how far the JSON lexer has read.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* p, const char** latest) : p_(p), latest_(latest) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        *latest_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

private:
    const char* p_;
    const char** latest_;
};

}  // namespace

struct detail::PositionedData {
    std::string_view text;
    Json root;
    std::size_t root_end = 0;
    std::unordered_map<const void*, ContainerInfo> containers;
    // Values of repeated keys: kept alive so that no container address is reused.
    std::vector<std::unique_ptr<Json>> discarded;

    const ContainerInfo* info(const Json& container) const {
        const void* address = address_of(container);
        if (address == nullptr) return nullptr;
        auto it = containers.find(address);
        return it == containers.end() ? nullptr : &it->second;
    }
};

namespace {

// "{message} at line L column C" for a byte offset of `text`.
std::string locate(std::string_view text, std::string_view message, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

// Builds the tree like nlohmann's own DOM parser and notes where values and containers
// end. A key that occurs again in the same object is noted and its second value goes
// to a side heap; whether the repeat is a fault is for the reader of the key to say.
class LocatingSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    LocatingSax(detail::PositionedData& doc, const char* const* latest) : doc_(doc), latest_(latest) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) { return number(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return number(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return number(Json(v)); }
    bool string(string_t& v) { return scalar(Json(std::move(v))); }
    bool binary(binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(string_t& k) {
        Frame& frame = stack_.back();
        frame.repeat = frame.node->contains(k);
        if (frame.repeat) frame.info->repeated.try_emplace(k, position());
        frame.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) {
            // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
            std::string_view what = ex.what();
            if (!what.empty() && what.front() == '[') {
                const auto close = what.find("] ");
                if (close != std::string_view::npos) what.remove_prefix(close + 2);
            }
            // Syntax errors carry the library's line and column; its other faults (a
            // number too large for a double) are placed here, just after the token.
            const bool positioned = dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr;
            error_ = positioned ? std::string(what) : locate(doc_.text, what, position);
        }
        return false;
    }

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

private:
    struct Frame {
        Json* node;
        ContainerInfo* info;
        std::string key;
        bool repeat = false;
    };

    std::size_t position() const { return static_cast<std::size_t>(*latest_ - doc_.text.data()); }

    bool open(Json&& v) {
        if (stack_.size() >= kMaxDepth) return parse_error(0, {}, detail::too_deep(doc_.text));
        Json* node = place(std::move(v));
        // References into an unordered_map stay valid while it grows.
        ContainerInfo* info = &doc_.containers[address_of(*node)];
        stack_.push_back(Frame{node, info, {}, false});
        return true;
    }

    bool close() {
        const std::size_t end = position();
        stack_.back().info->end = end;
        stack_.pop_back();
        note_value_end(end);
        return true;
    }

    Json* place(Json&& v) {
        if (stack_.empty()) {
            doc_.root = std::move(v);
            return &doc_.root;
        }
        Frame& parent = stack_.back();
        if (parent.node->is_array()) {
            parent.node->push_back(std::move(v));
            return &parent.node->back();
        }
        if (parent.repeat) {
            doc_.discarded.push_back(std::make_unique<Json>(std::move(v)));
            return doc_.discarded.back().get();
        }
        Json& slot = (*parent.node)[parent.key];
        slot = std::move(v);
        return &slot;
    }

    bool scalar(Json&& v) {
        place(std::move(v));
        note_value_end(position());
        return true;
    }

    // The lexer knows a number has ended only once it has read the character after it
    // (unless the text ended there).
    bool number(Json&& v) {
        std::size_t end = position();
        const bool text_ended_in_number =
            end == doc_.text.size() && end > 0 && doc_.text[end - 1] >= '0' && doc_.text[end - 1] <= '9';
        if (end > 0 && !text_ended_in_number) --end;
        place(std::move(v));
        note_value_end(end);
        return true;
    }

    void note_value_end(std::size_t offset) {
        if (stack_.empty()) {
            doc_.root_end = offset;
            return;
        }
        Frame& parent = stack_.back();
        if (parent.node->is_array()) {
            parent.info->element_end.push_back(offset);
        } else if (!parent.repeat) {
            parent.info->value_end[parent.key] = offset;
        }
    }

    detail::PositionedData& doc_;
    const char* const* latest_;
    std::vector<Frame> stack_;
    std::optional<std::string> error_;
};

}  // namespace

PositionedDocument::PositionedDocument(std::unique_ptr<detail::PositionedData> impl) : impl_(std::move(impl)) {}
PositionedDocument::PositionedDocument(PositionedDocument&&) noexcept = default;
PositionedDocument& PositionedDocument::operator=(PositionedDocument&&) noexcept = default;
PositionedDocument::~PositionedDocument() = default;

std::expected<PositionedDocument, std::string> PositionedDocument::parse(std::string_view text) {
    auto impl = std::make_unique<detail::PositionedData>();
    impl->text = text;
    const char* latest = text.data();
    LocatingSax sax(*impl, &latest);
    if (auto mark = detail::leading_byte_order_mark(text)) {
        sax.parse_error(0, {}, *mark);
        return std::unexpected(*sax.error());
    }
    const bool parsed = Json::sax_parse(TrackingIterator(text.data(), &latest),
                                        TrackingIterator(text.data() + text.size(), &latest), &sax,
                                        nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!parsed) return std::unexpected(sax.error().value_or("invalid JSON"));
    if (auto nul = detail::nul_after_value(text)) {
        sax.parse_error(0, {}, *nul);
        return std::unexpected(*sax.error());
    }
    return PositionedDocument(std::move(impl));
}

const Json& PositionedDocument::root() const { return impl_->root; }
std::string_view PositionedDocument::text() const { return impl_->text; }
std::size_t PositionedDocument::root_end() const { return impl_->root_end; }

std::size_t PositionedDocument::end_of(const Json& container) const {
    const ContainerInfo* info = impl_->info(container);
    return info ? info->end : impl_->text.size();
}

std::size_t PositionedDocument::value_end(const Json& object, std::string_view key) const {
    const ContainerInfo* info = impl_->info(object);
    if (info == nullptr) return impl_->text.size();
    auto it = info->value_end.find(std::string(key));
    return it != info->value_end.end() ? it->second : info->end;
}

std::size_t PositionedDocument::element_end(const Json& array, std::size_t index) const {
    const ContainerInfo* info = impl_->info(array);
    if (info == nullptr) return impl_->text.size();
    return index < info->element_end.size() ? info->element_end[index] : info->end;
}

std::optional<std::size_t> PositionedDocument::repeat_of(const Json& object, std::string_view key) const {
    const ContainerInfo* info = impl_->info(object);
    if (info == nullptr) return std::nullopt;
    auto it = info->repeated.find(std::string(key));
    if (it == info->repeated.end()) return std::nullopt;
    return it->second;
}

std::string PositionedDocument::at(std::string_view message, std::size_t offset) const {
    return locate(impl_->text, message, offset);
}

PositionedReader::PositionedReader(const PositionedDocument& doc, std::string_view what)
    : doc_(&doc), error_(std::make_shared<std::optional<std::string>>()) {
    open(doc.root(), doc.root_end(), what);
}

PositionedReader::PositionedReader(const PositionedReader& parent, const Json& value, std::size_t offset,
                                   std::string_view what)
    : doc_(parent.doc_), error_(parent.error_) {
    if (ok()) open(value, offset, what);
}

void PositionedReader::open(const Json& value, std::size_t offset, std::string_view what) {
    if (value.is_object()) {
        object_ = &value;
        return;
    }
    // The shared readers' wording: "invalid type: sequence, expected struct Session".
    fail(qx::json::Reader(value, what).error().value_or("invalid type"), offset);
}

const Json* PositionedReader::find(std::string_view key) {
    if (!ok() || object_ == nullptr) return nullptr;
    if (auto repeat = doc_->repeat_of(*object_, key)) {
        fail(fmt::format("duplicate field `{}`", key), *repeat);
        return nullptr;
    }
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

const Json* PositionedReader::field(std::string_view key) {
    const Json* v = find(key);
    if (v == nullptr && ok() && object_ != nullptr) fail(fmt::format("missing field `{}`", key), end());
    return v;
}

const Json* PositionedReader::opt_field(std::string_view key) {
    const Json* v = find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

PositionedReader PositionedReader::record(std::string_view key, std::string_view what) {
    static const Json absent;
    const Json* v = field(key);
    // Without a value this reader has failed, and the nested reader reads nothing.
    return PositionedReader(*this, v ? *v : absent, value_end(key), what);
}

std::optional<PositionedReader> PositionedReader::opt_record(std::string_view key, std::string_view what) {
    const Json* v = opt_field(key);
    if (v == nullptr || !ok()) return std::nullopt;
    return PositionedReader(*this, *v, value_end(key), what);
}

std::size_t PositionedReader::value_end(std::string_view key) const {
    return object_ ? doc_->value_end(*object_, key) : doc_->text().size();
}

std::size_t PositionedReader::end() const { return object_ ? doc_->end_of(*object_) : doc_->text().size(); }

void PositionedReader::fail(std::string_view message, std::size_t offset) {
    if (ok()) *error_ = doc_->at(message, offset);
}

}  // namespace qx::json
