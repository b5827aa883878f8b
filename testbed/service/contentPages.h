// The game page's operational content on the test service: banner, notice
// and news lists for any game, and the pictures they name, drawn on request.
#pragma once

#include <QImage>
#include <vector>

#include "testbed/service/testService.h"

namespace testService {

// Adds the content routes; the pictures' addresses are on service's API host.
void addContentRoutes(const Service& service, std::vector<Route>& routes);

// The picture served at /testbed/pictures/<kind>/<n> (kind "banner" or
// "news"), for tests that compare what a view shows.
QImage contentPicture(const QString& kind, int number);

}  // namespace testService
