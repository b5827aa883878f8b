/*
 * Checks where a redirect's type and content lead: to the browser, to a page in the app, or
 * nowhere. Each row of the table is one run, which records the opened addresses with
 * RoutedDestinations, routes once and compares both lists. The lists are read straight after the
 * call, so routing has to reach its destination before it returns. The destinations belong to the
 * router as a whole and not to an object, so each test puts them back at its end. A separate test
 * covers a router that has no in-app destination yet.
 */
#include <gtest/gtest.h>

#include "tests/app/content/contentTestSupport.h"

using contentTest::RoutedDestinations;
using trimbly::ZVRouterManager;

namespace {

// One row of the table. If both expected addresses are empty, the redirect must open nothing at
// all. The name also becomes part of the test's name.
struct RouteCase {
    const char* name;
    QString type;
    QString content;
    QString browser;  // the address opened in the browser, empty: none
    QString inApp;    // the address opened in the app, empty: none
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside RouteCase. Without
// it a failure would print the raw bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class RouteRedirect : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteRedirect, OpensOnlyWhatTheFormNames) {
    const RouteCase& c = GetParam();
    // Made anew for each case, so the lists start empty, and its destructor resets the router.
    RoutedDestinations routed;
    ZVRouterManager::routeRedirect(c.type, c.content);
    // Stops the test on a wrong count, since first() below needs an entry. It also catches an
    // address that is opened twice.
    ASSERT_EQ(routed.browser.size(), c.browser.isEmpty() ? 0 : 1) << c.name;
    if (!c.browser.isEmpty()) {
        EXPECT_EQ(routed.browser.first(), QUrl(c.browser)) << c.name;
    }
    ASSERT_EQ(routed.inApp.size(), c.inApp.isEmpty() ? 0 : 1) << c.name;
    if (!c.inApp.isEmpty()) {
        EXPECT_EQ(routed.inApp.first(), QUrl(c.inApp)) << c.name;
    }
}

// Carries a query of its own, so a case that uses it also shows that the ? and = of an address
// come through unchanged.
const QString kA = "https://a.example/x?y=1";
const QString kB = "https://b.example/page";

// The two exact types EXTERNAL_WEB and INTERNAL_WEB take the whole content as the address, and
// NO_REDIRECT opens nothing. Other types are read as a link form: a marker picks the destination,
// and the address is everything after the last url=. So "url=A&external_browser&url=B" opens B,
// while "url=B&external_browser" opens B with "&external_browser" still attached. INTERNAL_WEB
// with a link form opens nothing, as the whole text is no https address.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteRedirect,
    ::testing::Values(
        RouteCase{"external whole content", "EXTERNAL_WEB", kA, kA, {}},
        RouteCase{"external empty content", "EXTERNAL_WEB", "", {}, {}},
        RouteCase{"external takes the whole text, not the url= part",
                  "EXTERNAL_WEB",
                  "https://a.example/?external_browser&url=https://b.example/page",
                  "https://a.example/?external_browser&url=https://b.example/page",
                  {}},
        RouteCase{"no redirect with a link form", "NO_REDIRECT", "external_browser&url=" + kB, {}, {}},
        RouteCase{"internal web goes to the app", "INTERNAL_WEB", kA, {}, kA},
        RouteCase{"internal web ignores link markers", "INTERNAL_WEB", "external_browser&url=" + kB, {}, {}},
        RouteCase{
            "type case matters: read as a link form", "external_web", "external_browser&url=" + kB, kB, {}},
        RouteCase{"lower-case external without markers does nothing", "external_web", kA, {}, {}},
        RouteCase{"last url= wins", "", "url=" + kA + "&external_browser&url=" + kB, kB, {}},
        RouteCase{"marker after the address",
                  "LINK",
                  "url=" + kB + "&external_browser",
                  kB + "&external_browser",
                  {}},
        RouteCase{"internal marker wins over external",
                  "LINK",
                  "internal_browser&external_browser&url=" + kB,
                  {},
                  kB},
        RouteCase{"internal link form", "LINK", "internal_browser&url=" + kA, {}, kA},
        RouteCase{"ends in url=", "LINK", "external_browser&url=", {}, {}},
        RouteCase{"unknown type, no marker", "SOMETHING", kA, {}, {}},
        RouteCase{"empty content", "LINK", "", {}, {}},
        // Only https pages ever leave the app.
        RouteCase{"http is not opened", "EXTERNAL_WEB", "http://a.example/", {}, {}},
        RouteCase{"file is not opened", "EXTERNAL_WEB", "file:///etc/passwd", {}, {}},
        RouteCase{"custom scheme is not opened", "LINK", "external_browser&url=steam://run/730", {}, {}},
        RouteCase{"javascript is not opened in the app", "INTERNAL_WEB", "javascript:alert(1)", {}, {}},
        RouteCase{"hostless https is not opened", "EXTERNAL_WEB", "https:///nothing", {}, {}},
        RouteCase{"not a URL", "EXTERNAL_WEB", "https://exa mple.com/", {}, {}}),
    [](const ::testing::TestParamInfo<RouteCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, and the names must differ.
        // "last url= wins" becomes "last_url__wins", so two case names that differ only in
        // punctuation would collide.
        std::string name;
        for (const char ch : std::string(info.param.name)) {
            // The cast is needed because isalnum is undefined for negative char values.
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(RouteRedirectWithoutAppPages, InternalFormsDoNothingWhenNoPageHostIsConnected) {
    QList<QUrl> browser;
    // The in-app function is left empty. Calling an empty std::function throws, so the router has
    // to test it first, and it must not fall back to the browser either.
    ZVRouterManager::setDestinations({[&](const QUrl& url) { browser.append(url); }, {}});
    ZVRouterManager::routeRedirect("INTERNAL_WEB", kA);
    ZVRouterManager::routeRedirect("LINK", "internal_browser&url=" + kA);
    ZVRouterManager::routeRedirect("EXTERNAL_WEB", kB);
    EXPECT_EQ(browser, QList<QUrl>{QUrl(kB)});

    // Connecting the page host later keeps the browser.
    QList<QUrl> inApp;
    // Replaces the in-app half alone; the browser function set above stays in use.
    ZVRouterManager::setOpenInAppPage([&](const QUrl& url) { inApp.append(url); });
    ZVRouterManager::routeRedirect("INTERNAL_WEB", kA);
    ZVRouterManager::routeRedirect("EXTERNAL_WEB", kB);
    // The functions refer to the local lists, so the router must let go of them before this test
    // ends.
    ZVRouterManager::resetDestinations();
    EXPECT_EQ(inApp, QList<QUrl>{QUrl(kA)});
    // kB is there twice, once from before the page host was connected and once from after. Neither
    // list holds the kA routed earlier, so a redirect without a host is dropped and not kept for
    // later.
    EXPECT_EQ(browser, (QList<QUrl>{QUrl(kB), QUrl(kB)}));
}

}  // namespace
