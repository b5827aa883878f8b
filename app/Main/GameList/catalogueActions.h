#pragma once

#include <functional>

#include "Common/uiKit.h"
#include "services/models/zvGameInfo.h"
#include "services/report/dataUploadManager.h"

// The main window's top row (the search field, the customer-service and
// settings buttons) lies over the top of the store and the search results:
// their content starts this far down.
inline constexpr int kMainTopRowHeight = 72;

// What the catalogue pages ask of the rest of the app, connected by the main
// window: the game page's entry, the acceleration manager, the zone chooser,
// the tab bar and the sign-in window (an unset action does nothing); and what
// they use of it: the report client for their click events (none: no
// events) and the kit (its clock and picture loader are required).
struct CatalogueActions {
    DataUploadManager* reports = nullptr;
    trimbly::UiKit kit;
    // openDetailOnly true opens the game's page without starting.
    std::function<void(const ZVGameInfo& game, bool openDetailOnly)> accelerateGame;
    std::function<void()> stopAcceleration;
    // Opens the zone and node chooser for the game; its choice starts it.
    std::function<void(const ZVGameInfo& game)> chooseZone;
    std::function<void(int tab)> selectMainTab;
    // The main window's selected tab: 0 my games, 1 the store.
    std::function<int()> selectedTab;
    std::function<bool()> isSignedIn;
    std::function<void()> showLogin;

    // Sends the click event when there is a report client.
    void reportClick(const QString& clickName) const {
        if (reports != nullptr) {
            reports->reportClickEvent(clickName);
        }
    }
};
