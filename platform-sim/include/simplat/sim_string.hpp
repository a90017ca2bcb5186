#pragma once

// Text that crosses the platform face as an 8-byte reference, the way platform strings
// do: a property read of a name or a UID writes a new reference that the reader owns and
// releases; a qualifier or translation input is a reference the caller owns.
//
//     simplat::StringRef uid = simplat::make_string("usb-headset");
//     world.get_property_data(simplat::kSystemObject, {prop::kTranslateUid, scope::kGlobal},
//                             sizeof uid, &uid, &size, &device);
//     simplat::release(uid);

#include <string_view>

namespace simplat {

struct SimString;
using StringRef = const SimString*;
static_assert(sizeof(StringRef) == 8);

// A new reference (count 1) to a copy of `text`.
[[nodiscard]] StringRef make_string(std::string_view text);
// Adds a reference; null stays null.
StringRef retain(StringRef ref);
// Drops a reference, freeing the text with the last; null is ignored.
void release(StringRef ref);
// The text; empty for null. Valid while the caller holds a reference.
[[nodiscard]] std::string_view text(StringRef ref);

}  // namespace simplat
