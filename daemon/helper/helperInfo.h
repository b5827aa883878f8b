#pragma once

#define ZV_HELPER_IDENTIFIER "com.vorel.Pondrake.helper"
#define ZV_HELPER_SHORT_VERSION "0.0.11"
#define ZV_HELPER_BUNDLE_VERSION "1"

namespace zvproxy {

// The daemon's identity (what its embedded information list carries).
inline constexpr const char* kHelperIdentifier = ZV_HELPER_IDENTIFIER;
inline constexpr const char* kHelperShortVersion = ZV_HELPER_SHORT_VERSION;
inline constexpr const char* kHelperBundleVersion = ZV_HELPER_BUNDLE_VERSION;
inline constexpr const char* kHelperAssociatedBundle = "com.vorel.Pondrake";

}  // namespace zvproxy

// The information list carried inside the daemon's own file, in the ELF section
// of this name: one JSON object, so that the app reads the version of the copy
// it carries without running it.
#define ZV_HELPER_INFO_SECTION "pondrake_info"
