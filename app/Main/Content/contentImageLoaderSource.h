// The content views' pictures from the app's one picture loader (memory and
// disk cache): any loader with
//   QPixmap pixmap(const QString&)  - the picture when in memory, else starts
//                                     its load and answers a null pixmap;
//   State state(const QString&)     - with State::failed for a load that
//                                     failed (remembered, not announced again);
//   signal finished(const QString& address, bool ok).
#pragma once

#include <QObject>
#include <memory>

#include "Main/Content/contentImageSource.h"

namespace trimbly {

// `done` gets the picture at once when it is in memory, else when its load
// ends (a null pixmap when it failed, now or before); nothing once the
// caller's context is gone. The loader outlives every view.
template <typename Loader>
ContentImageSource contentImageSourceFrom(Loader& loader) {
    return [&loader](const QUrl& url, QObject* context, std::function<void(const QPixmap&)> done) {
        const QString address = url.toString();
        const QPixmap cached = loader.pixmap(address);
        if (!cached.isNull()) {
            done(cached);
            return;
        }
        if (loader.state(address) == Loader::State::failed) {
            done({});
            return;
        }
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection =
            QObject::connect(&loader, &Loader::finished, context ? context : &loader,
                             [&loader, address, done, connection](const QString& finished, bool ok) {
                                 if (finished != address) {
                                     return;
                                 }
                                 QObject::disconnect(*connection);
                                 done(ok ? loader.pixmap(address) : QPixmap());
                             });
    };
}

}  // namespace trimbly
