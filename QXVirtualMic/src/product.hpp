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
// The devices' firmware version: the driver's own, apart from the bundle's version
// (CFBundleVersion, the product version), which the application compares.
inline constexpr char kDriverVersion[] = "0.1.0";

}  // namespace qx::product
