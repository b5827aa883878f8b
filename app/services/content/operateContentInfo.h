// The service's operational content shown on the game page: banners, notices
// and news items, each read leniently from the service's JSON (a missing or
// mistyped field is empty or 0, never a failure).
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// The kinds of operational content of the game page, in this order.
enum class EOperateDataType { notice, banner, news };

struct BannerDataInfo {
    QString create_at;
    qint64 game_id = 0;
    qint64 id = 0;
    QString image;
    qint64 index = 0;
    QString jump_content;
    QString jump_way;
    QString name;
    QString redirect_content;
    QString redirect_way;

    static BannerDataInfo fromJson(const QJsonObject& object);
    bool operator==(const BannerDataInfo&) const = default;
};

struct NoticeDataInfo {
    qint64 after_acct = 0;
    QString jump_way;
    QString notice_begin_time;
    qint64 notice_client_type = 0;
    QString notice_end_time;
    qint64 notice_id = 0;
    QString notice_title;
    qint64 notice_type = 0;
    QString notify_app_type;
    qint64 prior = 0;
    QString redirect_content;
    qint64 redirect_type = 0;
    QString redirect_url;
    QString redirect_way;

    static NoticeDataInfo fromJson(const QJsonObject& object);
    bool operator==(const NoticeDataInfo&) const = default;
};

struct NewsDataInfo {
    QString create_at;
    qint64 game_id = 0;
    QString image;
    QString jump_content;
    QString jump_way;
    QString name;
    qint64 operation_position_id = 0;
    qint64 sort_number = 0;
    QString subtitle;
    QString title;
    QString redirect_content;
    QString redirect_way;

    static NewsDataInfo fromJson(const QJsonObject& object);
    bool operator==(const NewsDataInfo&) const = default;
};

// The items of a reply's "list" (or of a bare array); entries that are not
// objects are dropped.
template <typename Info>
QList<Info> operateListFromJson(const QJsonValue& value);
