/*
 * Turns the service's JSON into plain records for banners, notices and news. Each fromJson fills
 * its fields one at a time through the lenient converters, under keys spelled like the fields.
 * operateListFromJson finds the array in a reply and hands its objects to the fromJson of the
 * requested type, so the three kinds share one way of reading a list.
 */
#include "services/content/operateContentInfo.h"

#include <QJsonArray>

#include "services/models/lenientJson.h"

using LenientJson::toInt;
using LenientJson::toText;

BannerDataInfo BannerDataInfo::fromJson(const QJsonObject& o) {
    BannerDataInfo info;
    info.create_at = toText(o.value("create_at"));
    info.game_id = toInt(o.value("game_id"));
    info.id = toInt(o.value("id"));
    info.image = toText(o.value("image"));
    info.index = toInt(o.value("index"));
    info.jump_content = toText(o.value("jump_content"));
    info.jump_way = toText(o.value("jump_way"));
    info.name = toText(o.value("name"));
    info.redirect_content = toText(o.value("redirect_content"));
    info.redirect_way = toText(o.value("redirect_way"));
    return info;
}

NoticeDataInfo NoticeDataInfo::fromJson(const QJsonObject& o) {
    NoticeDataInfo info;
    info.after_acct = toInt(o.value("after_acct"));
    info.jump_way = toText(o.value("jump_way"));
    info.notice_begin_time = toText(o.value("notice_begin_time"));
    info.notice_client_type = toInt(o.value("notice_client_type"));
    info.notice_end_time = toText(o.value("notice_end_time"));
    info.notice_id = toInt(o.value("notice_id"));
    info.notice_title = toText(o.value("notice_title"));
    info.notice_type = toInt(o.value("notice_type"));
    info.notify_app_type = toText(o.value("notify_app_type"));
    info.prior = toInt(o.value("prior"));
    info.redirect_content = toText(o.value("redirect_content"));
    info.redirect_type = toInt(o.value("redirect_type"));
    info.redirect_url = toText(o.value("redirect_url"));
    info.redirect_way = toText(o.value("redirect_way"));
    return info;
}

NewsDataInfo NewsDataInfo::fromJson(const QJsonObject& o) {
    NewsDataInfo info;
    info.create_at = toText(o.value("create_at"));
    info.game_id = toInt(o.value("game_id"));
    info.image = toText(o.value("image"));
    info.jump_content = toText(o.value("jump_content"));
    info.jump_way = toText(o.value("jump_way"));
    info.name = toText(o.value("name"));
    info.operation_position_id = toInt(o.value("operation_position_id"));
    info.sort_number = toInt(o.value("sort_number"));
    info.subtitle = toText(o.value("subtitle"));
    info.title = toText(o.value("title"));
    info.redirect_content = toText(o.value("redirect_content"));
    info.redirect_way = toText(o.value("redirect_way"));
    return info;
}

// Info can be any type with a static fromJson taking a QJsonObject; the order of the reply is
// kept.
template <typename Info>
QList<Info> operateListFromJson(const QJsonValue& value) {
    // A bare array is used directly, and anything else is searched for its "list" entry: both [a,
    // b] and {"list": [a, b]} give two items.
    const QJsonArray items =
        value.isArray() ? value.toArray() : LenientJson::toArray(LenientJson::toObject(value).value("list"));
    QList<Info> out;
    for (const QJsonValue& item : items) {
        // Skipped entries leave no gap: [a, 5, b] gives a list of two.
        if (item.isObject()) {
            out.append(Info::fromJson(item.toObject()));
        }
    }
    return out;
}

// The template's body is in this file, so other files can link only against the types instantiated
// here. A new kind of content needs its own line, or its callers fail to link.
template QList<BannerDataInfo> operateListFromJson<BannerDataInfo>(const QJsonValue&);
template QList<NoticeDataInfo> operateListFromJson<NoticeDataInfo>(const QJsonValue&);
template QList<NewsDataInfo> operateListFromJson<NewsDataInfo>(const QJsonValue&);
