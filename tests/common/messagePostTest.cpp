/*
 * Drives MessagePost and EventUpLoad with in-memory receivers and checks what gets through to
 * them. A Poster hands a message to its target, a RecordingIntermediary, which turns the call into
 * plain values that the test compares afterwards. Reference counts read from outside show how many
 * owners the target has at a given step. The event tests work the same way with callbacks that
 * append text to a vector; the second one uses the shared EventUpLoad instance, so callbacks that
 * capture its locals must be replaced before it returns.
 */
#include "daemon/common/messagePost.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <string>
#include <vector>

#include "daemon/common/eventUpLoad.h"

namespace zvproxy {
namespace {

class RecordingIntermediary : public IntermediaryBase {
  public:
    void onTunMessage(uint32_t type, BufferPtr& buffer) override {
        types.push_back(type);
        // A null buffer is recorded as -1, a value no real size can have, so a missing payload
        // stays distinct from a present one of size 0.
        sizes.push_back(buffer ? static_cast<long>(buffer->size()) : -1);
    }
    std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter flow, EndPointAdapter peer,
                                                       uint32_t gameId) override {
        flows.push_back(flow.getType() + "/" + peer.getType() + "/" + std::to_string(gameId));
        // Null is also what a poster without a target returns, so a test has to look at flows to
        // know that the call arrived.
        return nullptr;
    }

    std::vector<uint32_t> types;
    std::vector<long> sizes;
    std::vector<std::string> flows;
};

class Poster : public MessagePost {
  public:
    using MessagePost::postDataMessage;
    using MessagePost::postTunMessage;
    long targetUses() const { return m_target.use_count(); }
};

EndPointAdapter endPoint(const std::string& type) {
    return EndPointAdapter(boost::asio::ip::make_address_v4("10.0.0.1"), 53, 17, type, 0, 0);
}

TEST(MessagePostTest, SettingHeldTargetAgainKeepsIt) {
    auto target = std::make_shared<RecordingIntermediary>();
    // A weak pointer adds no owner, so it expires as soon as the poster lets go of the target.
    std::weak_ptr<RecordingIntermediary> watch = target;
    Poster poster;
    poster.setTarget(target);
    target.reset();
    std::shared_ptr<IntermediaryBase> same = watch.lock();
    // The poster already holds this object. Releasing the old target before taking the new one
    // would be fatal if the argument did not keep it alive; after the reset below the poster is
    // its sole owner.
    poster.setTarget(same);
    same.reset();
    ASSERT_FALSE(watch.expired());
    BufferPtr none;
    EXPECT_TRUE(poster.postTunMessage(TUN_CONNECTED, none));
    EXPECT_EQ(watch.lock()->types, std::vector<uint32_t>{TUN_CONNECTED});
}

TEST(MessagePostTest, DestroyedPosterReleasesItsOneReference) {
    auto target = std::make_shared<RecordingIntermediary>();
    {
        Poster poster;
        poster.setTarget(target);
        // One reference is the test's own and one is the poster's; a higher number would mean a
        // reference that the destructor may not give back.
        EXPECT_EQ(target.use_count(), 2);
    }
    EXPECT_EQ(target.use_count(), 1);
}

TEST(MessagePostTest, ReplacingTargetReleasesPrevious) {
    auto first = std::make_shared<RecordingIntermediary>();
    auto second = std::make_shared<RecordingIntermediary>();
    Poster poster;
    poster.setTarget(first);
    poster.setTarget(second);
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 2);
}

TEST(MessagePostTest, EmptyAndZeroSizedPayloadsArrive) {
    auto target = std::make_shared<RecordingIntermediary>();
    Poster poster;
    poster.setTarget(target);
    BufferPtr none;
    BufferPtr empty(new BufferAllocated());
    poster.postTunMessage(RPC_INPUT_READY, none);
    poster.postTunMessage(RPC_INPUT_FAILED, none);
    poster.postTunMessage(NETWORK_TO_WIFI, empty);
    poster.postTunMessage(NETWORK_TO_CELLULAR, empty);
    // The literals pin the numbers behind the four names as well as the order of arrival.
    EXPECT_EQ(target->types, (std::vector<uint32_t>{4, 7, 8, 9}));
    EXPECT_EQ(target->sizes, (std::vector<long>{-1, -1, 0, 0}));
}

TEST(MessagePostTest, NoTargetDropsMessages) {
    Poster poster;
    BufferPtr none;
    EXPECT_FALSE(poster.postTunMessage(PACKET_FROM_INPUT, none));
    EXPECT_EQ(poster.postDataMessage(endPoint("tunnel"), endPoint("local"), 1), nullptr);
}

TEST(MessagePostTest, DataMessageCarriesBothEndPointsAndGame) {
    auto target = std::make_shared<RecordingIntermediary>();
    Poster poster;
    poster.setTarget(target);
    EXPECT_EQ(poster.postDataMessage(endPoint("tunnel"), endPoint("peer"), 42), nullptr);
    // The recorder joins flow type, peer type and game id with slashes, so swapped end points
    // would read peer/tunnel/42.
    EXPECT_EQ(target->flows, std::vector<std::string>{"tunnel/peer/42"});
}

TEST(MessagePostTest, TypeValues) {
    // The values are not consecutive: after 4 the next entry is 7, so they cannot be derived from
    // the position in the table.
    const std::pair<uint32_t, uint32_t> table[] = {
        {TUN_CONNECTED, 0},   {PACKET_TO_INPUT, 1},  {PACKET_FROM_INPUT, 2}, {TUN_ERROR, 3},
        {RPC_INPUT_READY, 4}, {RPC_INPUT_FAILED, 7}, {NETWORK_TO_WIFI, 8},   {NETWORK_TO_CELLULAR, 9}};
    for (const auto& [type, value] : table) {
        EXPECT_EQ(type, value);
    }
}

TEST(EventUpLoadTest, EmptyHolderDropsReports) {
    // A separate object rather than the shared instance, so no callback installed elsewhere can be
    // in it.
    EventUpLoad holder;
    holder.uploadMessage(0, "GAME_START_EVENT", "hearth stone start");
    holder.uploadError(201010, "CONFIG_VPN_FAILED", 1, "x");
    SUCCEED();
}

TEST(EventUpLoadTest, ReportsReachInstalledCallbacks) {
    std::vector<std::string> seen;
    EventUpLoad* holder = EventUpLoad::instance();
    holder->setCallbacks(
        [&](uint32_t code, const std::string& name, const std::string& message) {
            seen.push_back(std::to_string(code) + " " + name + " " + message);
        },
        [&](uint32_t code, const std::string& name, int32_t second, const std::string& message) {
            seen.push_back(std::to_string(code) + " " + name + " " + std::to_string(second) + " " + message);
        });
    holder->uploadMessage(0, "GAME_START_EVENT", "hearth stone start");
    holder->uploadError(202010, "CONNECTING_TIMEOUT", -3, "late");
    EXPECT_EQ(seen, (std::vector<std::string>{"0 GAME_START_EVENT hearth stone start",
                                              "202010 CONNECTING_TIMEOUT -3 late"}));
    // A new initialisation replaces both.
    holder->setCallbacks(nullptr, nullptr);
    // The call must not reach the old lambda, so the count stays at 2. Dropping the lambdas also
    // ends their references to seen, which dies with this test while the instance lives on.
    holder->uploadMessage(1, "X", "y");
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace zvproxy
