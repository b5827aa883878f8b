#pragma once

#include <functional>

#include "services/models/zvGameInfo.h"

// The main window's top row (the search field, the customer-service and
// settings buttons) lies over the top of the store and the search results:
// their content starts this far down.
inline constexpr int kMainTopRowHeight = 72;

// What the catalogue pages ask of the rest of the app, connected by the main
// window: the game page's entry, the acceleration manager, the zone chooser,
// the tab bar and the sign-in window. An unset action does nothing.
struct CatalogueActions {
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
};
