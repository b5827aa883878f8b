/*
 * Copies known keys of a JSON reply into plain records, reading each text through one helper so
 * that an absent key gives an empty string and not an error.
 */
#include "services/models/jxUserInfoModel.h"

#include <QJsonArray>

namespace {
QString text(const QJsonObject& json, const char* key) {
    const QJsonValue value = json.value(QLatin1String(key));
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        // An id sent as a number is accepted too: 12345 becomes "12345". Seventeen significant
        // digits are enough to tell any two doubles apart.
        return QString::number(value.toDouble(), 'g', 17);
    }
    return {};
}
}  // namespace

JXUserInfoModel JXUserInfoModel::fromJson(const QJsonObject& json) {
    JXUserInfoModel member;
    member.member_name = text(json, "member_name");
    member.uid = text(json, "uid");
    for (const QJsonValue& item : json.value(QStringLiteral("acct_info")).toArray()) {
        // Other kinds of items are dropped, so the list can be shorter than the array and
        // positions may shift.
        if (item.isString()) {
            member.acct_info.append(item.toString());
        }
    }
    member.email = text(json, "email");
    member.login_credential = text(json, "login_credential");
    member.mobile = text(json, "mobile");
    return member;
}

JXUserExpand JXUserExpand::fromJson(const QJsonObject& json) {
    return JXUserExpand{text(json, "icon_url"), text(json, "nickname")};
}
