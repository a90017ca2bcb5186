#pragma once

// A record that is exactly one of several kinds, each kind a small struct: events,
// commands, reports, errors. The kinds are declared in a struct of their own, which the
// record derives from so that they read as its members (`ProviderEvent::Closed`); the
// record takes every kind implicitly, compares by value and tells which kind it holds.
//
//     struct ReportKinds {
//         struct Failed { std::string why; friend bool operator==(const Failed&, const Failed&) = default; };
//         struct Done { friend bool operator==(const Done&, const Done&) = default; };
//     };
//     struct Report : ReportKinds, TaggedVariant<ReportKinds::Failed, ReportKinds::Done> {
//         using TaggedVariant::TaggedVariant;
//     };
//
//     Report r = Report::Done{};
//     if (r.is<Report::Done>()) ...
//     if (auto* f = std::get_if<Report::Failed>(&r.value)) log(f->why);

#include <type_traits>
#include <utility>
#include <variant>

namespace qx {

template <class... Kinds>
struct TaggedVariant {
    using Variant = std::variant<Kinds...>;

    // Holds the first kind, default-made (where it can be).
    TaggedVariant() = default;
    // From any one of the kinds (or what converts to exactly one of them).
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    TaggedVariant(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a kind

    // Whether the record holds the kind K.
    template <class K>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<K>(value);
    }

    Variant value;

    friend bool operator==(const TaggedVariant&, const TaggedVariant&) = default;
};

}  // namespace qx
