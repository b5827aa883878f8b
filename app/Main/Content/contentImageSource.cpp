/*
 * Accepts trimmed text as a picture address if it is strictly valid http or https with a host.
 */
#include "Main/Content/contentImageSource.h"

namespace trimbly {

QUrl contentPictureUrl(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        return {};
    }
    return url;
}

}  // namespace trimbly
