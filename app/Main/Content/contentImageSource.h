// How the content views get their pictures: the app's image loader (memory and
// disk cache) behind one call. The loader calls `done` once on the main thread
// with the picture, or with a null pixmap when the load failed; it drops the
// call when `context` is gone.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QUrl>
#include <functional>

namespace trimbly {

using ContentImageSource =
    std::function<void(const QUrl& url, QObject* context, std::function<void(const QPixmap&)> done)>;

// The address of a picture, when the text names one (http or https with a
// host); else an invalid URL, and the view shows its placeholder.
QUrl contentPictureUrl(const QString& text);

}  // namespace trimbly
