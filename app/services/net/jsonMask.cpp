/*
 * Walks a JSON value recursively and returns a copy with the values of the named keys masked,
 * leaving the input unchanged.
 */
#include "services/net/jsonMask.h"

#include <QJsonArray>
#include <QJsonObject>

QJsonValue maskedJsonKeys(const QJsonValue& value, const QStringList& keys) {
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // Names match exactly, including case. A match is replaced whole, even an object or
            // array, without descending into it.
            it.value() = keys.contains(it.key()) ? QJsonValue(QStringLiteral("******"))
                                                 : maskedJsonKeys(it.value(), keys);
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it) {
            *it = maskedJsonKeys(*it, keys);
        }
        return array;
    }
    return value;
}
