#pragma once

#include <QString>
#include <functional>

class AppSettings;
class RecordStore;
class ZVMacLogManager;
class SecretStore;
class NetworkManager;
class CommonTool;
class ZVUserManager;
class DataUploadManager;
class PrivilegedHelperManager;
class AcceleratorProcessManager;

// The app's services, as main() made them, handed to the screens in one piece
// (a screen takes this or the few services it needs through its constructor).
// The pointers outlive every screen.
struct AppServices {
    AppSettings* settings = nullptr;
    RecordStore* recordStore = nullptr;
    ZVMacLogManager* logBook = nullptr;
    SecretStore* secrets = nullptr;
    NetworkManager* network = nullptr;
    CommonTool* commonTool = nullptr;
    ZVUserManager* users = nullptr;
    DataUploadManager* reports = nullptr;
    PrivilegedHelperManager* helper = nullptr;
    AcceleratorProcessManager* acceleration = nullptr;

    // Makes every service, in start order: the settings, the record store
    // (opened at path, its old normal log lines removed), then the rest; and
    // links them (linkServices). None of them waits for the keyring: the
    // member and the device code arrive later. Main thread, once.
    static AppServices create(const QString& recordStorePath);
};

// Tells the HTTP client who its requests speak for (the member's credential,
// the User-Agent) and whom a 401 signs out; the tests' start calls it too.
void linkServices();

// Sign-out stops a running acceleration first: when accelerating() says one
// runs, stopAndReport() is called (it reports the quality at once and
// disconnects a little later) before the member is cleared.
void installSignOutStop(std::function<bool()> accelerating, std::function<void()> stopAndReport);
// The same for the process manager: "on" counts as accelerating.
void installSignOutStop(AcceleratorProcessManager& acceleration);
