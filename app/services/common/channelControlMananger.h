#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

// The app's distribution channel: the "QWAppChannel" entry of the app's
// information dictionary (a text; anything else counts as empty), read once
// and cached for the life of the process. With no information dictionary
// nothing is cached and the next call reads again.
class ChannelControlMananger {
  public:
    static QString channel();

    // The information dictionary: the app settings (where the channel is
    // configured) unless a test set another source; none when there is none.
    using InfoSource = std::function<std::optional<QVariantMap>()>;
    static void setInfoDictionarySource(InfoSource source);
    // Forgets the cached channel, as a new start of the app would (tests).
    static void resetCachedChannel();
};
