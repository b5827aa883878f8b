// The pictures of the game page's banners and news on the test service,
// drawn on request. The service has no banner, notice or news lists (the game
// page shows none of its own); the content views' tests make their own lists
// and name these pictures in them.
#pragma once

#include <QImage>
#include <vector>

#include "testbed/service/testService.h"

namespace testService {

// Adds the picture routes, on the service's API host.
void addContentRoutes(std::vector<Route>& routes);

// The picture served at /testbed/pictures/<kind>/<n> (kind "banner" or
// "news"), for tests that compare what a view shows.
QImage contentPicture(const QString& kind, int number);

}  // namespace testService
