#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The signed-in member, from the top-level keys of a member/detail reply; a
// missing text is empty, a missing list is empty.
struct JXUserInfoModel {
    QString member_name;
    QString uid;
    QStringList acct_info;
    QString email;
    QString login_credential;
    QString mobile;

    static JXUserInfoModel fromJson(const QJsonObject& json);
};

// The member's expand record (members/expand).
struct JXUserExpand {
    QString icon_url;
    QString nickname;

    static JXUserExpand fromJson(const QJsonObject& json);
};
