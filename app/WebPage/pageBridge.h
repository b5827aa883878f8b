#pragma once

#include <QObject>
#include <QString>

// The object the page's scripts reach through the web channel. It lives in
// the injected scripts' own world, which the page's scripts cannot touch, so
// the origin and the top-frame flag it is handed are the browser's, not the
// page's say.
class PageBridge : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  public slots:
    // body: JSON text of {"body": <what the page posted>}.
    void post(const QString& name, const QString& body, const QString& origin, bool topFrame);

  signals:
    void posted(const QString& name, const QString& body, const QString& origin, bool topFrame);
};
