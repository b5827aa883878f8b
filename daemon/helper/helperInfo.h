#pragma once

namespace zvproxy {

// The daemon's identity (what its embedded information list carries).
inline constexpr const char* kHelperIdentifier = "com.vorel.Pondrake.helper";
inline constexpr const char* kHelperShortVersion = "0.0.11";
inline constexpr const char* kHelperBundleVersion = "1";
inline constexpr const char* kHelperAssociatedBundle = "com.vorel.Pondrake";

}  // namespace zvproxy
