/*
 * Checks the session table and the protobuf report built from it, as exact wire bytes and as
 * decoded fields. Records enter through createSessionInfo, getSessions hands them to
 * buildSessionInfos, and the result is read back through message accessors or an external protoc
 * run. The table and the client settings are process-wide singletons, so the fixture empties the
 * table around each test and puts the settings back afterwards. Further tests cover remembered
 * domain names, the size limit and the observer list.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/sessionInfoManager.h"
#include "daemon/management/sessionInfoReport.h"

namespace zvproxy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// protoc's schema-less decoder, as an independent reading of the bytes.
std::string decodeRaw(const Bytes& bytes) {
    // mkstemp overwrites the X's in place, so the template has to be a writable array.
    char path[] = "/tmp/sessionInfosXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return "<mkstemp>";
    }
    // The stream takes over the descriptor, so the one fclose flushes the bytes and closes both
    // before protoc opens the file.
    FILE* file = fdopen(fd, "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    // Error output is merged in, so a missing protoc or bytes it cannot parse show up in the
    // compared text.
    const std::string command = std::string("protoc --decode_raw < ") + path + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            out.append(chunk, got);
        }
        pclose(pipe);
    }
    std::remove(path);
    return out;
}

class SessionTableTest : public ::testing::Test {
  protected:
    void SetUp() override { table()->clear(); }
    void TearDown() override {
        table()->clear();
        ClientConfigure::instance()->resetToDefaults();
        // Set after the reset, so 1000 holds whatever the reset does; DomainMapAndLimit lowers it
        // to 3.
        ClientConfigure::instance()->sessionSize = 1000;
    }
    static SessionInfoManager* table() { return SessionInfoManager::instance(); }
};

TEST_F(SessionTableTest, SessionInfosGolden) {
    std::list<std::shared_ptr<SessionInfo>> records = {
        std::make_shared<SessionInfo>("tunnel", "1.2.3.4", "", 6, 443, 1700000000)};
    proxyProto::SessionInfos infos;
    fillSessionInfo(*infos.add_sessions(), *records.front(), true, 1400);
    // The lengths add up as 5 + 13 + 4 + 8 + 6 + 2 + 3 = 41 = 0x29. The MTU is a varint with the
    // low seven bits first: 0x78 + 10 * 128 = 1400.
    const Bytes expected = {0x0A, 0x29,                   // sessions, 41 bytes
                            0x0A, 0x03, 'T',  'C',  'P',  // proto
                            0x12, 0x0B, '1',  '.',  '2',  '.',  '3', '.',
                            '4',  ':',  '4',  '4',  '3',                   // dstAddress
                            0x1A, 0x02, ':',  '0',                         // srcAddress
                            0x22, 0x06, 't',  'u',  'n',  'n',  'e', 'l',  // area
                            0x28, 0x80, 0xE2, 0xCF, 0xAA, 0x06,            // connectTime
                            0x30, 0x01,                                    // natOpen
                            0x38, 0xF8, 0x0A};                             // mtu
    EXPECT_EQ(bytesOf(infos.SerializeAsString()), expected);
    EXPECT_EQ(decodeRaw(expected),
              "1 {\n  1: \"TCP\"\n  2: \"1.2.3.4:443\"\n  3: \":0\"\n  4: \"tunnel\"\n  5: 1700000000\n"
              "  6: 1\n  7: 1400\n}\n");
}

TEST_F(SessionTableTest, ReportFieldsFromTable) {
    auto* settings = ClientConfigure::instance();
    settings->natOpen = false;
    table()->createSessionInfo("tunnel", 0x01020304, 443, 6, "");
    // Protocol 47 is reported as its number, while 6 and 17 get names.
    table()->createSessionInfo("cn2", 0x0A000001, 5000, 47, "game.example");
    table()->createSessionInfo("local", 0, 53, 17, "");
    const proxyProto::SessionInfos infos = buildSessionInfos(table()->getSessions());
    ASSERT_EQ(infos.sessions_size(), 3);
    EXPECT_EQ(infos.sessions(0).proto(), "TCP");
    EXPECT_EQ(infos.sessions(0).dstaddress(), "1.2.3.4:443");
    EXPECT_EQ(infos.sessions(1).proto(), "47");
    EXPECT_EQ(infos.sessions(1).dnsinfo(), "game.example");
    EXPECT_EQ(infos.sessions(2).proto(), "UDP");
    EXPECT_EQ(infos.sessions(2).dstaddress(), "0.0.0.0:53");
    for (const auto& entry : infos.sessions()) {
        EXPECT_EQ(entry.srcaddress(), ":0");
        EXPECT_FALSE(entry.natopen());
        EXPECT_EQ(entry.mtu(), 1400);
        EXPECT_NEAR(static_cast<double>(entry.connecttime()), static_cast<double>(time(nullptr)), 5.0);
    }
    // natOpen false and no domain: neither field 6 nor field 8 on the wire.
    const std::string decoded = decodeRaw(bytesOf(infos.sessions(0).SerializeAsString()));
    EXPECT_NE(decoded.find("7: 1400\n"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("6: "), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("8: "), std::string::npos) << decoded;

    table()->clear();
    EXPECT_TRUE(buildSessionInfos(table()->getSessions()).SerializeAsString().empty());
}

TEST_F(SessionTableTest, DomainMapAndLimit) {
    table()->recordDomain(0x01020304, "first.example");
    table()->recordDomain(0x01020304, "second.example");
    // The first name recorded for an address beats both a later one and the caller's own; the
    // following UDP session to the same address gets the caller's name.
    EXPECT_EQ(table()->createSessionInfo("tunnel", 0x01020304, 443, 6, "own")->getDnsName(), "first.example");
    EXPECT_EQ(table()->createSessionInfo("tunnel", 0x01020304, 53, 17, "own")->getDnsName(), "own");

    ClientConfigure::instance()->sessionSize = 3;
    for (uint16_t port = 1; port <= 5; ++port) {
        table()->createSessionInfo("tunnel", 0x05050505, port, 17, "");
    }
    // Seven sessions were created under a final limit of 3, so the oldest go first and ports 3, 4
    // and 5 remain.
    const auto records = table()->getSessions();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.front()->getRemotePort(), 3);
    EXPECT_EQ(records.back()->getRemotePort(), 5);
}

TEST_F(SessionTableTest, ClearDropsObservers) {
    struct Counter : Observer {
        int calls = 0;
        void notify() override { ++calls; }
    } counter;
    table()->attach(&counter);
    // The list keeps duplicates, so one notification reaches this observer twice.
    table()->attach(&counter);
    table()->notifyObservers();
    EXPECT_EQ(counter.calls, 2);
    // The table holds a plain pointer to a local object, so it has to be dropped before the test
    // body ends.
    table()->clear();
    table()->notifyObservers();
    EXPECT_EQ(counter.calls, 2);
}

}  // namespace
}  // namespace zvproxy
