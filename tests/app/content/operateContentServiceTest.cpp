/*
 * Runs the banner, notice and news fetches against the loopback test service and checks both ends:
 * what the completion receives and what the service logged. Replies come through the event loop,
 * so a test starts its fetches with an Outcome's completion and then waits until `done` is set.
 * Overrides make the service fail, send malformed lists or stall on one path. The last test covers
 * the fetches that must stay silent, because their context object is gone or they were aborted.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "services/content/operateContentService.h"
#include "tests/app/content/contentTestSupport.h"

using contentTest::ServiceEnvironment;
using contentTest::waitFor;

namespace {

class OperateContent : public ::testing::Test {
  protected:
    void SetUp() override { ServiceEnvironment::get().resetSettings(); }
    testService::Service& service() { return ServiceEnvironment::get().service(); }
};

// Holds what one fetch delivered. `done` is kept apart from `ok` because a failed fetch also calls
// back, with false, and must not look like one that is still running.
template <typename Info>
struct Outcome {
    bool done = false;
    bool ok = false;
    QList<Info> items;
    // The returned function writes through `this`, so the Outcome must stay where it is and
    // outlive the fetch.
    OperateContentService::Completion<Info> completion() {
        return [this](bool success, const QList<Info>& list) {
            done = true;
            ok = success;
            items = list;
        };
    }
};

TEST_F(OperateContent, ListsArriveWithTheirFieldsAndTheRequestsAreWellFormed) {
    QObject context;
    Outcome<BannerDataInfo> banners;
    Outcome<NoticeDataInfo> notices;
    Outcome<NewsDataInfo> news;
    OperateContentService::fetchBanners(&context, 17, banners.completion());
    OperateContentService::fetchNotices(&context, 17, notices.completion());
    OperateContentService::fetchNews(&context, 17, news.completion());
    // The three fetches run side by side and may finish in any order, so the checks wait for all
    // of them.
    ASSERT_TRUE(waitFor([&] { return banners.done && notices.done && news.done; }));

    ASSERT_TRUE(banners.ok);
    ASSERT_EQ(banners.items.size(), 4);
    EXPECT_EQ(banners.items[0].game_id, 17);
    EXPECT_EQ(banners.items[0].redirect_way, "EXTERNAL_WEB");
    EXPECT_TRUE(banners.items[1].image.startsWith(service().apiBase() + "/testbed/pictures/banner/"));
    ASSERT_TRUE(notices.ok);
    ASSERT_EQ(notices.items.size(), 3);
    EXPECT_EQ(notices.items[2].notice_id, 202);
    EXPECT_FALSE(notices.items[0].notice_title.isEmpty());
    ASSERT_TRUE(news.ok);
    ASSERT_EQ(news.items.size(), 4);
    EXPECT_TRUE(news.items[3].image.isEmpty());
    EXPECT_NE(news.items[0].name, news.items[0].title);

    for (const char* path : {OperateContentService::kBannerPath, OperateContentService::kNoticePath,
                             OperateContentService::kNewsPath}) {
        const QList<QJsonObject> sent = service().requestsTo(QString::fromLatin1(path));
        // One fetch means one request; a repeated one would fail here.
        ASSERT_EQ(sent.size(), 1) << path;
        EXPECT_TRUE(sent[0].value("problems").toArray().isEmpty())
            << path << ": " << QJsonDocument(sent[0]).toJson().toStdString();
    }
}

TEST_F(OperateContent, FailuresAndMalformedRepliesGiveNoItems) {
    struct Case {
        const char* name;
        testService::Reply reply;
        bool ok;
        int items;
    };
    // `ok` speaks for the reply as a whole and not for its list. A 500 status, a non-zero ret and
    // a body that is not JSON give false, while ret 0 with an object in place of the list is a
    // success with no items. In the mixed list, 1, "x" and null are dropped and the one object
    // remains.
    const Case cases[] = {
        {"server error", {500, R"({"ret":-1,"msg":"down"})"}, false, 0},
        {"service refusal", {200, R"({"ret":-3,"msg":"no"})"}, false, 0},
        {"list is not an array", {200, R"({"ret":0,"list":{"id":1}})"}, true, 0},
        {"entries that are not objects are dropped",
         {200, R"({"ret":0,"list":[1,"x",null,{"id":"7","image":5,"redirect_way":null}]})"},
         true,
         1},
        {"not JSON", {200, "<html>", "text/html"}, false, 0},
    };
    for (const Case& c : cases) {
        // Removes the forced reply of the previous case before the next is set.
        service().clearOverrides();
        testService::Override forced;
        forced.reply = c.reply;
        service().setOverride(testService::Host::Api, OperateContentService::kBannerPath, forced);
        QObject context;
        // New in each round, so a `done` left from the case before cannot end the wait early.
        Outcome<BannerDataInfo> outcome;
        OperateContentService::fetchBanners(&context, 1, outcome.completion());
        ASSERT_TRUE(waitFor([&] { return outcome.done; })) << c.name;
        EXPECT_EQ(outcome.ok, c.ok) << c.name;
        EXPECT_EQ(outcome.items.size(), c.items) << c.name;
    }
    // A lenient read: a text number converts, a number where text belongs
    // becomes its text, a null becomes empty.
    service().clearOverrides();
    testService::Override forced;
    forced.reply = {200, R"({"ret":0,"list":[{"id":"7","image":5,"redirect_way":null}]})"};
    service().setOverride(testService::Host::Api, OperateContentService::kBannerPath, forced);
    QObject context;
    Outcome<BannerDataInfo> outcome;
    OperateContentService::fetchBanners(&context, 1, outcome.completion());
    ASSERT_TRUE(waitFor([&] { return outcome.done; }));
    ASSERT_EQ(outcome.items.size(), 1);
    // The text "7" is read as the number 7, and below it the number 5 as the text "5".
    EXPECT_EQ(outcome.items[0].id, 7);
    EXPECT_EQ(outcome.items[0].image, "5");
    EXPECT_TRUE(outcome.items[0].redirect_way.isEmpty());
}

TEST_F(OperateContent, AClosedPageGetsNoLateReplyAndAnAbortedFetchNone) {
    testService::Override stall;
    stall.kind = testService::Override::Stall;
    // Only the first news request is stalled; the fetch that closes the test needs an ordinary
    // reply.
    stall.uses = 1;
    service().setOverride(testService::Host::Api, OperateContentService::kNewsPath, stall);
    bool called = false;
    {
        // Stands for the page that asked. It is destroyed at the end of this block while its
        // request is still unanswered.
        auto page = std::make_unique<QObject>();
        OperateContentService::fetchNews(page.get(), 1,
                                         [&](bool, const QList<NewsDataInfo>&) { called = true; });
        // Waits until the service has logged the request. The page then goes away during a running
        // fetch, and the single stall is used up by this request and not by a later one.
        ASSERT_TRUE(
            waitFor([&] { return service().requestsTo(OperateContentService::kNewsPath).size() == 1; }));
    }
    // The page is gone; a fetch that is aborted before its reply stays silent too.
    QObject context;
    RequestHandle handle = OperateContentService::fetchNews(
        &context, 1, [&](bool, const QList<NewsDataInfo>&) { called = true; });
    // Follows the fetch at once, before the event loop can run, so no reply can have been
    // delivered yet.
    handle.abort();
    // A third fetch completes, so the event loop has carried the others' replies by then.
    Outcome<NewsDataInfo> last;
    OperateContentService::fetchNews(&context, 1, last.completion());
    ASSERT_TRUE(waitFor([&] { return last.done; }));
    EXPECT_TRUE(last.ok);
    // Both silent fetches share this flag, so one call from either of them is enough to fail.
    EXPECT_FALSE(called);
}

}  // namespace
