// Masking of secrets in JSON documents before they reach a log line.
#pragma once

#include <QJsonValue>
#include <QStringList>

// A copy of `value` in which the value of every member named in `keys`, at
// any depth of objects and arrays, is replaced by "******".
QJsonValue maskedJsonKeys(const QJsonValue& value, const QStringList& keys);
