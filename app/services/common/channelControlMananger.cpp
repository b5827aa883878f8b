/*
 * Looks up one settings key through a replaceable source and remembers the answer. The cache and
 * the source live in function-local statics with no lock around their use here, and a newly set
 * source is not consulted while a value is cached.
 */
#include "services/common/channelControlMananger.h"

#include "services/common/appSettings.h"

namespace {

std::optional<QString>& cached() {
    static std::optional<QString> value;
    return value;
}

ChannelControlMananger::InfoSource& source() {
    static ChannelControlMananger::InfoSource value;
    return value;
}

std::optional<QVariantMap> settingsDictionary() {
    QVariantMap info;
    const QString key = QStringLiteral("QWAppChannel");
    if (AppSettings::shared().contains(key)) {
        info.insert(key, AppSettings::shared().value(key));
    }
    return info;
}

}  // namespace

QString ChannelControlMananger::channel() {
    if (cached()) {
        return *cached();
    }
    const std::optional<QVariantMap> info = source() ? source()() : settingsDictionary();
    if (!info) {
        return {};
    }
    const QVariant value = info->value(QStringLiteral("QWAppChannel"));
    // A missing or non-text entry is cached as an empty string, so it is not looked up again
    // either.
    cached() = value.typeId() == QMetaType::QString ? value.toString() : QString();
    return *cached();
}

void ChannelControlMananger::setInfoDictionarySource(InfoSource newSource) {
    source() = std::move(newSource);
}

void ChannelControlMananger::resetCachedChannel() {
    cached().reset();
}
