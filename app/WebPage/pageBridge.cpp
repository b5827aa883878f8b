/*
 * Turns each call from the injected script into a Qt signal.
 */
#include "pageBridge.h"

void PageBridge::post(const QString& name, const QString& body, const QString& origin, bool topFrame) {
    emit posted(name, body, origin, topFrame);
}
