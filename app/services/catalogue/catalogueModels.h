#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// One client advertisement of the my games carousel; every value read by
// key, a missing or mistyped one as 0 or empty text.
class HomeBannerItemModel {
  public:
    explicit HomeBannerItemModel(const QJsonObject& json);

    qint64 id = 0;
    QString clientVersion;
    QString clientType;
    QString advTitle;
    qint64 advPriority = 0;
    QString advType;
    QString resourceURI;
    QString redirectURL;
    qint64 redirectType = 0;
    QString beginEffectTime;
    QString endEffectTime;
    QString addTime;
    QString remark;
    qint64 status = 0;
    qint64 showType = 0;
    qint64 resourceType = 0;
    QString resourceContent;
};

// A catalogue tag: tag_type 0 an ordinary tag, 1 a platform tag.
class ZVAllFGameSegmentModel {
  public:
    explicit ZVAllFGameSegmentModel(const QJsonValue& json);

    // The name as a chip shows it: more than 10 characters (user-perceived)
    // on an ordinary chip are cut to 10 and "...".
    QString displayTitle() const;

    bool sort_type = false;
    qint64 tag_type = 0;
    qint64 tag_id = 0;
    QString tag_name;
    QString tag_icon;
    bool isSelected = false;
    bool isPlatform = false;
};
