#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "services/models/jxUserInfoModel.h"

// What the app says about itself (versions, device identity, the User-Agent),
// the service's addresses and keys as the settings give them, and small shared
// tools; the client configuration and the service clock offset live on the
// one shared instance. It sends nothing itself: the requests that fill it
// (client/config, the clock) sit above the HTTP client (appServices.h).
class CommonTool : public QObject {
    Q_OBJECT
  public:
    static CommonTool& shared();

    // Service clock minus local clock, in seconds.
    double timeDiff = 0;
    bool needRelaunch = false;
    // Parameter name to decrypted value, from the client/config reply.
    QHash<QString, QString> globalConfig;

    static QString appVersion();
    // The machine field of uname() (for example "x86_64").
    static QString machineIdentifier();
    // The hardware identifier: an app-specific UUID derived from
    // /etc/machine-id (the setting kMachineIdFile names another file), upper
    // case; none when the file is missing or not 32 hexadecimal digits.
    static std::optional<QString> platformUUID();
    // The device code in the secret store ("deviceCode"), made once. Never
    // waits: until the keyring has answered it is a code made for this run
    // (which is stored when the keyring has none). Any thread.
    static QString deviceCode();
    // True once the keyring has answered for the device code.
    static bool deviceCodeKnown();
    // Reads the device code from the keyring (main thread); deviceCode() asks
    // for it on first use. Emits deviceCodeLoaded.
    void loadDeviceCode();
    // Forgets the code of this run, as a new launch would (tests).
    static void forgetDeviceCode();
    static QString userAgentString();
    static QString osDescription();
    // The system version ("version_unknown" when the system does not say).
    static QString osVersion();
    // The distribution channel (setting QWAppChannel), empty when unset.
    static QString channel();
    static QString firstPreferredLocalization();

    // The service base addresses and the response key, all settings.
    static QString apiBaseAddress();
    static QString reportBaseAddress();
    static QString responseKey();
    // The first 16 characters of the md5 of a text, the key the service
    // derives for its encrypted fields.
    static QString derivedKey(const QString& text);

    // Replaces globalConfig (the client/config reply's values, see
    // fetchClientConfig in appServices.h) and emits configChanged.
    void setGlobalConfig(QHash<QString, QString> config);

    // The contact page address with the signed-in member's e-mail and name,
    // as the contact page wants them.
    static QString contactPageAddress(const std::optional<JXUserInfoModel>& member,
                                      const std::optional<JXUserExpand>& expand);

    static QVariantMap dictionaryFromJSONString(const QString& text);
    static bool isSymbolsOnly(const QString& text);
    static bool isUnsupportedText(const QString& text);

  signals:
    void configChanged();
    void deviceCodeLoaded(const QString& code);

  private:
    CommonTool() = default;
};
