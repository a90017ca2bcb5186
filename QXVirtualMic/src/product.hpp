#pragma once

// The plug-in's identity. The desktop application carries the same device identifiers
// and format in its own code; the two share no source.

namespace qx::product {

inline constexpr char kDriverBundleName[] = "QXVirtualMic";
inline constexpr char kManufacturer[] = "Orvandelle";
inline constexpr char kMicName[] = "Orvandelle Mic";
inline constexpr char kFeedName[] = "Orvandelle Feed";
inline constexpr char kMicUid[] = "io.orvandelle.desktop.virtualmic";
inline constexpr char kFeedUid[] = "io.orvandelle.desktop.feed";
inline constexpr char kDriverBundleId[] = "io.orvandelle.desktop.driver";
// The product version, set once in the top-level build.
inline constexpr char kDriverVersion[] = QX_PRODUCT_VERSION;

}  // namespace qx::product
