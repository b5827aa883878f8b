/*
 * Gathers what identifies this install (system version, machine, hardware UUID, device code) and
 * joins it into the User-Agent, next to thin readers of the settings and a few text checks.
 * Identity values are worked out afresh on each call from settings, system files or uname(),
 * except the device code, which sits in one state behind a mutex. That code starts as a random
 * one; the first request for it queues a keyring read on the main thread, whose answer either
 * replaces it or leads to storing it. A failed lookup yields an empty or fixed value rather than
 * an error.
 */
#include "services/identity/commonTool.h"

#include <sys/utsname.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUuid>
#include <cstring>

#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/localisation/dqBundle.h"
#include "services/secrets/secretStore.h"

namespace {
Q_LOGGING_CATEGORY(lcTool, "trimbly.tool")

QHash<QString, QString> readOsRelease() {
    // A file that cannot be opened gives an empty table, which the callers turn into their
    // fallback texts. When a name occurs twice, the later line wins.
    QHash<QString, QString> values;
    QFile file(
        AppSettings::shared().string(QStringLiteral("kOsReleaseFile"), QStringLiteral("/etc/os-release")));
    if (!file.open(QIODevice::ReadOnly)) {
        return values;
    }
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const int eq = raw.indexOf('=');
        // Skips lines without '=' and lines that begin with it, so no entry gets an empty name
        // from a leading '='.
        if (eq <= 0) {
            continue;
        }
        QString value = QString::fromUtf8(raw.mid(eq + 1)).trimmed();
        // Strips one pair of matching quotes: "24.04" in quotes becomes 24.04. The size test keeps
        // a lone quote character from counting as both the opening and the closing one.
        if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')) &&
            value.endsWith(value[0])) {
            value = value.mid(1, value.size() - 2);
        }
        values.insert(QString::fromUtf8(raw.left(eq)).trimmed(), value);
    }
    return values;
}

// Runs a single search and accepts it only if the match is as long as the text, so the pattern
// itself need not be anchored. A pattern that does not compile is logged and counts as no match.
bool wholeMatch(const QString& pattern, QRegularExpression::PatternOptions options, const QString& text) {
    const QRegularExpression expression(pattern, options);
    if (!expression.isValid()) {
        qCWarning(lcTool).noquote() << "pattern does not compile:" << expression.errorString();
        return false;
    }
    const QRegularExpressionMatch match = expression.match(text);
    return match.hasMatch() && match.capturedLength() == text.size();
}
}  // namespace

CommonTool& CommonTool::shared() {
    // Lives until the app quits, on the main thread even when a pool thread
    // asks first (its replies and the keyring's answers arrive there).
    static CommonTool* instance = [] {
        // The initialiser of a local static runs once even when threads race here. The move has to
        // happen in the creating thread, before anyone else gets the object; without an
        // application object it stays in that thread.
        auto* tool = new CommonTool();
        if (const QCoreApplication* app = QCoreApplication::instance()) {
            tool->moveToThread(app->thread());
        }
        return tool;
    }();
    return *instance;
}

QString CommonTool::appVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? AppSettings::shared().string(QStringLiteral("CFBundleShortVersionString"))
                             : version;
}

QString CommonTool::machineIdentifier() {
    struct utsname info;
    std::memset(&info, 0, sizeof info);
    if (uname(&info) != 0) {
        return {};
    }
    QByteArray machine;
    for (const char c : info.machine) {
        if (c != 0) {
            machine += c;
        }
    }
    return QString::fromLatin1(machine);
}

std::optional<QString> CommonTool::platformUUID() {
    QFile file(
        AppSettings::shared().string(QStringLiteral("kMachineIdFile"), QStringLiteral("/etc/machine-id")));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray id = file.read(64).trimmed();
    // Exactly 32 digits, so that fromHex below yields the full 16-byte key. The 64 bytes read
    // leave room for a line break, which trimmed() removes.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{32}$"));
    if (!hex.match(QString::fromLatin1(id)).hasMatch()) {
        return std::nullopt;
    }
    // The machine id itself is confidential; the app shows the service an
    // identifier derived from it for this app alone (as systemd's
    // app-specific machine ids are made: HMAC-SHA256 keyed with the machine
    // id over the app's id, cut to 16 bytes, marked as a version 4 UUID).
    static const QByteArray appId = QByteArray::fromHex("6a1f3c2e9b7d4e58a0c4d2f17e9b3a65");
    QByteArray bytes =
        QMessageAuthenticationCode::hash(appId, QByteArray::fromHex(id), QCryptographicHash::Sha256).left(16);
    // These two lines overwrite the version and variant bits and keep the rest: a byte 6 of 0xAB
    // becomes 0x4B, a byte 8 of 0x3C becomes 0xBC. The same machine id therefore always gives the
    // same UUID.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    const QString text = QString::fromLatin1(bytes.toHex()).toUpper();
    return text.mid(0, 8) + '-' + text.mid(8, 4) + '-' + text.mid(12, 4) + '-' + text.mid(16, 4) + '-' +
           text.mid(20);
}

namespace {
// The device code of this run: the keyring's once it has answered; until
// then a code made for this run, which becomes the stored one when the keyring
// has none. Read from any thread.
struct DeviceCodeState {
    QMutex mutex;
    QString code;
    bool known = false;
    bool loading = false;
};

DeviceCodeState& deviceCodeState() {
    static DeviceCodeState state;
    return state;
}

const QString kDeviceCodeKey = QStringLiteral("deviceCode");
}  // namespace

// The value can change once within a run: callers before the keyring's answer get the random code,
// later ones the stored code if there is one. Code that keeps a copy should listen to
// deviceCodeLoaded.
QString CommonTool::deviceCode() {
    DeviceCodeState& state = deviceCodeState();
    QMutexLocker lock(&state.mutex);
    if (state.code.isEmpty()) {
        state.code = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    }
    // The loading flag lets only the first of many callers queue a read. The call must be queued,
    // not direct, because loadDeviceCode takes this same non-recursive mutex, which is still held
    // here.
    if (!state.known && !state.loading) {
        state.loading = true;
        // The keyring is asked on the main thread, whichever thread asked here.
        QMetaObject::invokeMethod(&shared(), &CommonTool::loadDeviceCode, Qt::QueuedConnection);
    }
    return state.code;
}

bool CommonTool::deviceCodeKnown() {
    DeviceCodeState& state = deviceCodeState();
    QMutexLocker lock(&state.mutex);
    return state.known;
}

void CommonTool::loadDeviceCode() {
    {
        DeviceCodeState& state = deviceCodeState();
        QMutexLocker lock(&state.mutex);
        // Once the code is known, a further call returns without reading and without emitting the
        // signal.
        if (state.known) {
            return;
        }
        state.loading = true;
    }
    SecretStore::shared().read(kDeviceCodeKey, this, [this](const std::optional<QString>& stored) {
        DeviceCodeState& state = deviceCodeState();
        QString code;
        bool store = false;
        {
            QMutexLocker lock(&state.mutex);
            // When two reads overlap, the first answer settles the code; the second neither writes
            // nor emits.
            if (state.known) {
                return;
            }
            if (stored && !stored->isEmpty()) {
                state.code = *stored;
            } else {
                // No stored code, or an empty one: the code already handed out in this run is
                // kept, so earlier callers stay consistent with what gets stored. A new one is
                // made only if nobody has asked yet.
                if (state.code.isEmpty()) {
                    state.code = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                }
                store = true;
            }
            state.known = true;
            state.loading = false;
            code = state.code;
        }
        // Storing and emitting happen after the lock is released, on a copy of the code, so a slot
        // that calls deviceCode() does not deadlock.
        if (store) {
            SecretStore::shared().write(kDeviceCodeKey, code);  // a failed store still keeps the code
        }
        emit deviceCodeLoaded(code);
    });
}

void CommonTool::forgetDeviceCode() {
    DeviceCodeState& state = deviceCodeState();
    QMutexLocker lock(&state.mutex);
    state.code.clear();
    state.known = false;
    // Clearing this flag as well lets the next deviceCode() queue a new read.
    state.loading = false;
}

QString CommonTool::osVersion() {
    const QString version = readOsRelease().value(QStringLiteral("VERSION_ID"));
    return version.isEmpty() ? QStringLiteral("version_unknown") : version;
}

QString CommonTool::osDescription() {
    const QHash<QString, QString> values = readOsRelease();
    const QString name = values.value(QStringLiteral("NAME"));
    const QString version = values.value(QStringLiteral("VERSION_ID"));
    // Both parts are needed; with either one missing the whole text falls back, not just that
    // part.
    if (name.isEmpty() || version.isEmpty()) {
        return QStringLiteral("macOS unknown");
    }
    return name + ' ' + version;
}

QString CommonTool::channel() {
    return AppSettings::shared().string(QStringLiteral("QWAppChannel"));
}

QString CommonTool::firstPreferredLocalization() {
    return DQBundle::preferredLocalizations().value(0);
}

QString CommonTool::userAgentString() {
    const std::optional<QString> uuid = platformUUID();
    // The order is fixed and empty fields keep their slot: with no channel set, the text reads
    // x86_64/macOS/24.04//Pondrake/ and so on. The seventh field falls back to the device code
    // when the machine has no usable id.
    const QStringList fields{machineIdentifier(),
                             QStringLiteral("macOS"),
                             osVersion(),
                             channel(),
                             QStringLiteral("Pondrake"),
                             appVersion(),
                             uuid ? *uuid : deviceCode(),
                             firstPreferredLocalization()};
    return fields.join('/');
}

QString CommonTool::apiBaseAddress() {
    return AppSettings::shared().string(QStringLiteral("kApiBaseAddress"));
}

QString CommonTool::reportBaseAddress() {
    return AppSettings::shared().string(QStringLiteral("kReportBaseAddress"));
}

QString CommonTool::responseKey() {
    return AppSettings::shared().string(QStringLiteral("kResponseKey"));
}

QString CommonTool::derivedKey(const QString& text) {
    return StringCCO::md5(text).left(16);
}

void CommonTool::setGlobalConfig(QHash<QString, QString> config) {
    // Replaces the whole map, so names absent from the new one are gone. The signal follows the
    // assignment, so directly connected slots already see the new values.
    globalConfig = std::move(config);
    emit configChanged();
}

QString CommonTool::contactPageAddress(const std::optional<JXUserInfoModel>& member,
                                       const std::optional<JXUserExpand>& expand) {
    QString address = AppSettings::shared().string(QStringLiteral("kContactPageAddress"));
    // Without a member, or with an empty uid, the address stays as configured. A nickname takes
    // precedence over member_name, and a part with no value is left out entirely.
    if (member && !member->uid.isEmpty()) {
        if (!member->email.isEmpty()) {
            address += "&email=" + member->email;
        }
        const QString nickname = expand ? expand->nickname : QString();
        if (!nickname.isEmpty()) {
            address += "&name=" + nickname;
        } else if (!member->member_name.isEmpty()) {
            address += "&name=" + member->member_name;
        }
    }
    return address;
}

QVariantMap CommonTool::dictionaryFromJSONString(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Malformed text and valid JSON whose top level is an array both give an empty map, which
    // callers cannot tell from the result for {}.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return {};
    }
    return doc.object().toVariantMap();
}

bool CommonTool::isSymbolsOnly(const QString& text) {
    // One or more characters, all from the set: "?! =" passes, "a!" does not, and neither does an
    // empty text.
    return wholeMatch(QStringLiteral("^[\\p{P} $=+@\uFFE5<>|^\\t\\n\\r]+$"),
                      QRegularExpression::CaseInsensitiveOption, text);
}

bool CommonTool::isUnsupportedText(const QString& text) {
    // The class stands for one code point outside the listed ranges, so only a text of a single
    // character can pass. An emoji such as U+1F600 does, its match counting two UTF-16 units like
    // the text's size; "a" does not.
    return wholeMatch(
        QStringLiteral("[^\\x{0020}-\\x{007E}\\x{00A0}-\\x{00BE}\\x{2E80}-\\x{A4CF}\\x{F900}-\\x{FAFF}"
                       "\\x{FE30}-\\x{FE4F}\\x{FF00}-\\x{FFEF}\\x{0080}-\\x{009F}\\x{2000}-\\x{201f}\r\n]"),
        QRegularExpression::NoPatternOption, text);
}
