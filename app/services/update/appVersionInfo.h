#pragma once

#include <QJsonObject>
#include <QString>

// The service's answer to the client version request. Missing texts are empty,
// missing numbers 0 and missing flags false.
class AppVersionInfo {
  public:
    static AppVersionInfo fromJson(const QJsonObject& reply);

    qint64 id = 0;  // 0: no version on offer
    QString app_version;
    QString install_file_link;
    QString ios_file_link;
    bool is_online = false;
    QString update_log;
    QString target_size;
    QString md5_key;
    bool remind_update = false;
    bool constraint = false;  // a mandatory update
    QString app_update_date;

    // The release notes as shown: one "· line" per line of update_log, joined
    // with line feeds; empty when there are none.
    QString formattedUpdateLog() const;
};

// Whether the offered dotted version is newer than the installed one. Parts
// compare as decimal numbers (an empty or non-numeric part counts as 0); a
// version with fewer than three parts always counts as newer, and so does one
// that only adds parts to an equal version (1.2.3.4 against 1.2.3).
bool isNewerVersion(const QString& offered, const QString& installed);
