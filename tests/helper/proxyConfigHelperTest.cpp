/*
 * Pins the text the helper hands out and the way its settings file is read, without a running
 * daemon. Message replies and the info dictionary come from static calls, so those tests compare
 * strings directly. The settings test writes small JSON documents to a temporary directory, loads
 * each into a fresh object and checks both the verdict and the resulting values. Keys absent from
 * a document must leave the defaults in place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/helper/helperSettings.h"
#include "daemon/helper/proxyConfigHelper.h"

namespace zvproxy {
namespace {

TEST(ProxyConfigHelper, MessageReplies) {
    struct Case {
        std::optional<std::string> archive;
        const char* reply;
    };
    // A JSON string is wrapped as a message object and an object passes through unchanged. No
    // archive, an array, a number and broken JSON give the text null.
    const Case cases[] = {
        {std::nullopt, "null"},
        {std::string("\"a line\""), R"({"message":"a line"})"},
        {std::string(R"({"status":3})"), R"({"status":3})"},
        {std::string("[1,2]"), "null"},
        {std::string("12"), "null"},
        {std::string("{broken"), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProxyConfigHelper::messageReply(c.archive), c.reply) << c.archive.value_or("<nothing>");
    }
}

TEST(ProxyConfigHelper, InfoDictionary) {
    EXPECT_NE(ProxyConfigHelper::infoDictionaryText().find(R"("CFBundleShortVersionString":"0.0.11")"),
              std::string::npos);
}

TEST(HelperSettings, LoadsOverDefaults) {
    // mkdtemp writes the generated name over the six X characters, so the pattern has to be a
    // writable array.
    char pattern[] = "/tmp/zvsettingsXXXXXX";
    std::string root = mkdtemp(pattern);
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"socket_path":"/tmp/x.sock","run_slice_seconds":0.5,"log_stderr":true,"other":1,)"
         R"("management_dir":"/tmp/m","flush_dns_cache":false})",
         true},
        {R"({"socket_path":5})", false},
        {R"({"flush_dns_cache":"no"})", false},
        {R"({"run_slice_seconds":0})", false},
        {"[]", false},
    };
    // The same file is rewritten for each case. The temporary stream closes at the end of its
    // statement, so the load that follows reads the complete text.
    for (const Case& c : cases) {
        { std::ofstream(root + "/s.json") << c.text; }
        HelperSettings settings;
        std::string error;
        EXPECT_EQ(settings.load(root + "/s.json", &error), c.ok) << c.text << " " << error;
        if (c.ok) {
            EXPECT_EQ(settings.socketPath, "/tmp/x.sock");
            EXPECT_EQ(settings.runSliceSeconds, 0.5);
            // The document has no key for this value, so 5.0 shows that a default survives a
            // successful load.
            EXPECT_EQ(settings.launchCheckSeconds, 5.0);
            EXPECT_EQ(settings.messageDir, "/run/group.com.vorel.Pondrake/kProxyConfigHelperMessage");
            EXPECT_EQ(settings.managementDir, "/tmp/m");
            EXPECT_FALSE(settings.flushDnsCache);
            EXPECT_EQ(settings.stateDir, "/var/lib/com.vorel.Pondrake.helper/state");
        }
    }
    HelperSettings defaults;
    EXPECT_EQ(defaults.managementDir, "/run/com.vorel.Pondrake.helper/management")
        << "the daemon's runtime files live beside its socket";
    EXPECT_TRUE(defaults.flushDnsCache);
    HelperSettings missing;
    std::string error;
    EXPECT_FALSE(missing.load(root + "/none.json", &error));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zvproxy
