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
class AccelerationController;
class AccelerationState;
class JXMutiServerTunnelCheckManager;
class VersionControlManager;
class ImageDownloader;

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
    // The one owner of an acceleration from the press to the stop, over the
    // process manager's session and the helper daemon.
    AccelerationController* accelerationControl = nullptr;
    // The acceleration's state as the node probe and the chooser read it.
    AccelerationState* accelerationState = nullptr;
    // The background node probe: made with the cached delays loaded, its
    // first sweep started by the launch (startCheck).
    JXMutiServerTunnelCheckManager* nodeProbe = nullptr;
    VersionControlManager* versions = nullptr;
    // The avatars' downloader.
    ImageDownloader* imageDownloader = nullptr;

    // Makes every service, in start order: the settings, the record store
    // (opened at path, its old normal log lines removed), then the rest; and
    // links them (linkServices). None of them waits for the keyring: the
    // member and the device code arrive later. Main thread, once.
    static AppServices create(const QString& recordStorePath);
};

// After launch: fetches the client configuration, then synchronises with the
// service clock and refreshes the member once the clock is set or 2 s have
// passed (a member still coming back from the keyring is refreshed when it
// is back). The old normal log lines went when the record store was made.
void launchSetup(const AppServices& services);

// Refreshes the client configuration (CommonTool's globalConfig) from the
// service's client/config: the cached kGlobalConfigCacheInfo first, then each
// reply's "config_params" decrypted under md5(response key)[:16]; emits
// configChanged on success, changes nothing on failure.
void fetchClientConfig(CommonTool& tool);

// Sets CommonTool's timeDiff from the service clock; completion runs exactly
// once, at the reply or 2 s after the request, whichever comes first. A reply
// without a numeric timestamp leaves timeDiff as it was.
void syncServerTime(std::function<void()> completion);

// Tells the HTTP client who its requests speak for (the member's credential,
// the User-Agent) and where its exchanges are logged (the log book), and
// signs the member out on its 401 signal; the tests' start calls it too
// (again: the links are made once).
void linkServices();

// Sign-out stops a running acceleration first, before the member is cleared:
// the controller's stopAndReport() (while on, it reports the quality at once
// and disconnects half a second later).
void installSignOutStop(AccelerationController& acceleration);
