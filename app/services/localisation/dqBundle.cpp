/*
 * Turns a text key into the text of one language folder. A lookup first tries the folder of the
 * pinned language, then the first of the system's languages that has a folder, and falls back to
 * the given value or the key. Bundle path, system languages and loaded tables share one state
 * behind one mutex. That mutex is not recursive, so code holding it must not call a helper that
 * locks it again.
 */
#include "services/localisation/dqBundle.h"

#include "services/localisation/languageChoice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

namespace {

const QString kBuiltInBundle = QStringLiteral(":/Localizations");
const QString kDevelopmentLanguage = QStringLiteral("en");

struct BundleState {
    QMutex mutex;
    QString path = kBuiltInBundle;
    // Without a value the locale is asked; a list that is set but empty means that the system
    // prefers no language.
    std::optional<QStringList> systemLanguages;
    // Loaded tables by file path; a file that does not read gives an empty table.
    QHash<QString, QHash<QString, QString>> tables;
};

BundleState& state() {
    static BundleState s;
    return s;
}

QString bundlePath() {
    QMutexLocker lock(&state().mutex);
    return state().path;
}

QString folderOf(const QString& bundle, const QString& code) {
    return bundle + "/" + code + ".lproj";
}

// The table, loaded once per file.
QHash<QString, QString> tableAt(const QString& file) {
    BundleState& s = state();
    // Held while the file is read, so two threads asking for the same table do not both load it.
    QMutexLocker lock(&s.mutex);
    auto it = s.tables.constFind(file);
    if (it != s.tables.constEnd()) {
        return *it;
    }
    QHash<QString, QString> table;
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) {
        const QJsonObject object = QJsonDocument::fromJson(f.readAll()).object();
        for (auto e = object.begin(); e != object.end(); ++e) {
            // A value that is not a string is left out, so its key later counts as missing.
            if (e->isString()) {
                table.insert(e.key(), e->toString());
            }
        }
    }
    // An unreadable file is remembered as an empty table too, and is not tried again until the
    // bundle path is set.
    s.tables.insert(file, table);
    return table;
}

QString lookUp(const QString& folder, const QString& key, const QString& value, const QString& table) {
    const QString name = table.isEmpty() ? QStringLiteral("Localizable") : table;
    // The table is returned by value, so the search below runs without the lock. An entry with an
    // empty text still counts as found.
    const QHash<QString, QString> entries = tableAt(folder + "/" + name + ".json");
    auto it = entries.constFind(key);
    if (it != entries.constEnd()) {
        return *it;
    }
    return value.isEmpty() ? key : value;
}

}  // namespace

QString DQBundle::mainBundlePath() {
    return bundlePath();
}

void DQBundle::setMainBundlePath(const QString& path) {
    QMutexLocker lock(&state().mutex);
    state().path = path.isEmpty() ? kBuiltInBundle : path;
    // Tables are kept by file path, so setting even the same path again makes changed files be
    // read anew.
    state().tables.clear();
}

void DQBundle::setSystemLanguages(const std::optional<QStringList>& languages) {
    QMutexLocker lock(&state().mutex);
    state().systemLanguages = languages;
}

QStringList DQBundle::localizations() {
    QStringList codes;
    const QDir dir(bundlePath());
    for (const QFileInfo& info : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (info.fileName().endsWith(".lproj")) {
            // Six is the length of ".lproj": "fr.lproj" gives "fr".
            codes << info.fileName().chopped(6);
        }
    }
    return codes;
}

QStringList DQBundle::preferredLocalizations() {
    std::optional<QStringList> configured;
    {
        // The lock ends with this block because localizations() below takes the same mutex through
        // bundlePath().
        QMutexLocker lock(&state().mutex);
        configured = state().systemLanguages;
    }
    const QStringList system = configured ? *configured : QLocale::system().uiLanguages();
    const QStringList available = localizations();
    QStringList result;
    for (const QString& language : system) {
        QString code = language;
        code.replace('_', '-');
        // "de-CH" is answered by a "de-CH" folder when there is one, else by "de".
        for (const QString& candidate : {code, code.section('-', 0, 0)}) {
            // With only a "de" folder, "de-CH" followed by "de-AT" adds "de" once; the second
            // finds it already listed.
            if (available.contains(candidate) && !result.contains(candidate)) {
                result << candidate;
                break;
            }
        }
    }
    if (result.isEmpty() && available.contains(kDevelopmentLanguage)) {
        result << kDevelopmentLanguage;
    }
    return result;
}

std::optional<QString> DQBundle::dq_mainBundle() {
    const QString code = LanguageChoice::current();
    if (code.isEmpty()) {
        return std::nullopt;
    }
    const QString folder = folderOf(bundlePath(), code);
    // A pinned language without a folder gives none, which sends the lookup on to the system's
    // languages.
    if (!QFileInfo(folder).isDir()) {
        return std::nullopt;
    }
    return folder;
}

QString DQBundle::localizedStringForKey(const QString& key, const QString& value, const QString& table) {
    if (const auto chosen = dq_mainBundle()) {
        // A key missing from the chosen folder is not searched for in another language; it ends as
        // value or key.
        return lookUp(*chosen, key, value, table);
    }
    const QStringList preferred = preferredLocalizations();
    if (preferred.isEmpty()) {
        return value.isEmpty() ? key : value;
    }
    return lookUp(folderOf(bundlePath(), preferred.first()), key, value, table);
}
