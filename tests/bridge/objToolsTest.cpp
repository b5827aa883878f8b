/*
 * Checks which DNS servers count as the system's own while an engine has put its server into the
 * resolver file. The fixture keeps a resolver file and a state directory under a private root;
 * engineApplied() plays the engine by writing through the dynamic store, and ObjTools then reads
 * the result back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/bridge/objTools.h"
#include "platform/dynstore/dynamicStore.h"

namespace zvproxy {
namespace {

class ObjToolsDnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zvobjtoolsXXXXXX";
        root = mkdtemp(pattern);
        resolver = root + "/resolv.conf";
        state = root + "/state";
        std::ofstream(resolver) << "# home\nnameserver 192.168.1.1\nnameserver 10.0.0.53\nsearch lan\n";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // What the engine leaves while its DNS settings are applied: the tunnel's
    // server in the resolver file, the prior value saved beside it.
    void engineApplied(const DSValue& prior) {
        LinuxDynamicStore store(DynamicStoreSettings{state, resolver});
        DSDictionary value;
        value["ServerAddresses"] = std::vector<std::string>{"8.8.8.8"};
        // The prior value sits in the same entry as the tunnel's server, under the engine's
        // prefix.
        value[std::string(ObjTools::kEngineStoreClient) + "OrigServerAddresses"] = prior;
        ASSERT_TRUE(store.set_value("Setup:/Network/Service/c0/DNS", value));
    }

    std::string root, resolver, state;
};

TEST_F(ObjToolsDnsTest, SystemServersEvenWhileTheEngineHasChangedThem) {
    const std::vector<std::string> home = {"192.168.1.1", "10.0.0.53"};
    // Both read the same resolver file, but withState is also given the store's directory, so a
    // difference after engineApplied() comes from the saved entry.
    ObjTools plain(ObjTools::Settings{resolver, "/sys/class/net", ""});
    ObjTools withState(ObjTools::Settings{resolver, "/sys/class/net", state});
    EXPECT_EQ(plain.getAllSystemDns(), home);
    EXPECT_EQ(withState.getAllSystemDns(), home) << "nothing saved: the file's servers";

    engineApplied(std::vector<std::string>{"192.168.1.1", "10.0.0.53"});
    EXPECT_NE(plain.getAllSystemDns(), home) << "the file names the tunnel's server now";
    EXPECT_EQ(withState.getAllSystemDns(), home) << "the saved prior value is the system's";

    // Before the engine's change there were no servers at all.
    engineApplied(std::string(ObjTools::kEngineStoreClient) + "DeleteValue");
    // The saved value is now a single marker string instead of a list and has to read as no
    // servers; falling back to the file would give 8.8.8.8.
    EXPECT_TRUE(withState.getAllSystemDns().empty());
}

TEST_F(ObjToolsDnsTest, MissingResolverFileGivesNoServers) {
    std::filesystem::remove(resolver);
    EXPECT_TRUE(ObjTools(ObjTools::Settings{resolver, "/sys/class/net", ""}).getAllSystemDns().empty());
    EXPECT_TRUE(ObjTools(ObjTools::Settings{resolver, "/sys/class/net", state}).getAllSystemDns().empty());
}

}  // namespace
}  // namespace zvproxy
