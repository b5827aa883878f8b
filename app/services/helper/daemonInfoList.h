#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The information list the helper daemon carries inside its own file: the
// JSON object in its ELF section "pondrake_info" ("CFBundleShortVersionString"
// and the rest). None when the file is not a 64-bit ELF file, a header or
// section lies outside the file, or the section is missing or no JSON object.
std::optional<QJsonObject> readDaemonInfoList(const QString& path);
