#pragma once

// The sample game's documents (testbed/accel/start.json and divert.json) and
// the variants the end-to-end cases start with, made from them by single-key
// edits so that the files stay the one source.

#include <string>

#include "tests/client/startDocument.h"
#include "tests/e2e/accelRig.h"

namespace zvtest {

enum class StartVariant {
    Scrambled,     // the file as it is: TCP flows scrambled (confuse bit 0)
    Plain,         // no scrambling
    KcpDuplicate,  // UDP flows under KCP, every datagram sent twice
    BadKey,        // eventId as a text: the start check refuses it
};

inline std::string startDocument(StartVariant variant) {
    using zvproxy::testing::withValue;
    const std::string base = readText(AccelRig::accelDir() + "/start.json");
    switch (variant) {
        case StartVariant::Scrambled:
            return base;
        case StartVariant::Plain:
            return withValue(base, "/custom_profile/zvproxy_game_config/confuse", "0");
        case StartVariant::KcpDuplicate:
            return withValue(withValue(base, "/custom_profile/zvproxy_game_config/enableKcp", "true"),
                             "/custom_profile/zvproxy_game_config/kcpDupRulers", R"({"fixedDup": 2})");
        case StartVariant::BadKey:
            return withValue(base, "/client/eventId", R"("one")");
    }
    return base;
}

// The staging directory the divert document names its location database in.
inline constexpr const char* kStagingDirectory = "/var/lib/com.vorel.Pondrake.helper/divert/";

// The sample divert document; with a staging directory, its location database
// is named there instead of in the default one (as helperd.sh does for the
// daemon it runs).
inline std::string divertDocument(const std::string& staging = {}) {
    std::string text = readText(AccelRig::accelDir() + "/divert.json");
    if (!staging.empty()) {
        const std::string from = kStagingDirectory;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), staging + "/");
            at += staging.size() + 1;
        }
    }
    return text;
}

}  // namespace zvtest
