#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

// The app models' lenient JSON reading: a missing key, a null or a value that
// does not convert gives 0, empty text or an empty list; nothing fails.
namespace LenientJson {

// Numbers truncate toward zero, numeric text converts, booleans give 1 or 0.
qint64 toInt(const QJsonValue& value);
// Texts as they are, numbers in their shortest form, booleans "true" / "false".
QString toText(const QJsonValue& value);
// The elements of an array; nothing for anything else.
QJsonArray toArray(const QJsonValue& value);
QJsonObject toObject(const QJsonValue& value);
QList<qint64> toIntList(const QJsonValue& value);
QStringList toTextList(const QJsonValue& value);

QJsonArray fromIntList(const QList<qint64>& list);
QJsonArray fromTextList(const QStringList& list);

// A JSON text (or any bytes) parsed leniently: what does not parse is null.
QJsonValue parse(const QByteArray& text);
// The pretty-printed JSON text the record store keeps of a model.
QString prettyText(const QJsonObject& object);

}  // namespace LenientJson
