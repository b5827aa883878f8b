/*
 * Reads JSON values whose type may differ from the expected one, giving 0, an empty text or an
 * empty container where nothing fits. The list readers apply the single-value readers to each
 * element, and the writers turn lists back into arrays. Integers are tried exactly before going
 * through double, which cannot hold every whole number above 2^53.
 */
#include "services/models/lenientJson.h"

#include <QJsonDocument>
#include <cmath>
#include <limits>

namespace LenientJson {

namespace {
qint64 fromDouble(double d) {
    if (!std::isfinite(d)) {
        return 0;
    }
    // Beyond the 64-bit range the value has no integer reading.
    if (d >= 9223372036854775807.0 || d < -9223372036854775808.0) {
        // The upper literal rounds to 2^63 as a double, hence the >= in the test. Casting a value
        // outside the range would be undefined behaviour.
        return 0;
    }
    // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<qint64>(d);
}
}  // namespace

qint64 toInt(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Double: {
            // The smallest 64-bit number serves as the sign for "not an exact integer". If the
            // value really is that number, fromDouble() still returns it, as it is exact as a
            // double.
            const qint64 exact = value.toInteger(std::numeric_limits<qint64>::min());
            return exact != std::numeric_limits<qint64>::min() ? exact : fromDouble(value.toDouble());
        }
        case QJsonValue::Bool:
            return value.toBool() ? 1 : 0;
        case QJsonValue::String: {
            const QString text = value.toString().trimmed();
            bool ok = false;
            // Tried before the double reading to keep all digits of long ids. " 42 " gives 42,
            // "3.7" fails here and becomes 3 below, and "abc" ends as 0.
            const qint64 whole = text.toLongLong(&ok);
            if (ok) {
                return whole;
            }
            const double d = text.toDouble(&ok);
            return ok ? fromDouble(d) : 0;
        }
        default:
            return 0;
    }
}

QString toText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double: {
            const qint64 exact = value.toInteger(std::numeric_limits<qint64>::min());
            if (exact != std::numeric_limits<qint64>::min()) {
                // Whole numbers print without a fraction or exponent, so an id sent as 1000000
                // reads "1000000".
                return QString::number(exact);
            }
            const double d = value.toDouble();
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) {
                return QString::number(static_cast<qint64>(d));
            }
            // Seventeen digits keep the exact double, at the price of longer texts: 0.1 reads
            // "0.10000000000000001".
            return QString::number(d, 'g', 17);
        }
        default:
            // Null, a missing value, arrays and objects all give an empty text.
            return {};
    }
}

QJsonArray toArray(const QJsonValue& value) {
    return value.isArray() ? value.toArray() : QJsonArray();
}

QJsonObject toObject(const QJsonValue& value) {
    return value.isObject() ? value.toObject() : QJsonObject();
}

QList<qint64> toIntList(const QJsonValue& value) {
    QList<qint64> list;
    for (const QJsonValue& element : toArray(value)) {
        // An unreadable element becomes 0 instead of being dropped, so positions are kept: ["5",
        // null, true] gives 5, 0, 1.
        list << toInt(element);
    }
    return list;
}

QStringList toTextList(const QJsonValue& value) {
    QStringList list;
    for (const QJsonValue& element : toArray(value)) {
        // Here too each element keeps its place; null becomes an empty text.
        list << toText(element);
    }
    return list;
}

QJsonArray fromIntList(const QList<qint64>& list) {
    QJsonArray array;
    for (qint64 v : list) {
        array.append(v);
    }
    return array;
}

QJsonArray fromTextList(const QStringList& list) {
    QJsonArray array;
    for (const QString& v : list) {
        array.append(v);
    }
    return array;
}

QJsonValue parse(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        // Broken or empty input gives a null value, which toObject() and toArray() then turn into
        // an empty container.
        return QJsonValue();
    }
    if (doc.isObject()) {
        return doc.object();
    }
    if (doc.isArray()) {
        return doc.array();
    }
    return QJsonValue();
}

QString prettyText(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

}  // namespace LenientJson
