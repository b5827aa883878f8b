#pragma once

struct AppServices;

// What the services show or hand to the desktop, through the widgets: the
// HTTP client's short messages (the 401 text) in the shared toast, the helper
// manager's command on the clipboard. main() installs it once the services
// are made; the widget tests install it the same way.
class ServiceUi {
  public:
    static void install(const AppServices& services);
};
