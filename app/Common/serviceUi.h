#pragma once

struct AppServices;
namespace trimbly {
class Toasts;
}

// What the services show or hand to the desktop, through the widgets: the
// HTTP client's 401 text in the app's toast, the helper manager's command on
// the clipboard. main() installs it once the services are made (once more
// replaces the toast); the widget tests install it the same way.
class ServiceUi {
  public:
    static void install(const AppServices& services, trimbly::Toasts& toasts);
};
