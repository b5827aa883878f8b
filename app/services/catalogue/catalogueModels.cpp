/*
 * Fills the catalogue's models from reply JSON and shortens tag names for display. Both
 * constructors read through text() and number(), so a badly typed field costs that field alone and
 * the rest of the item is kept.
 */
#include "services/catalogue/catalogueModels.h"

#include "services/catalogue/catalogueText.h"

namespace {

QString text(const QJsonObject& json, const char* key) {
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A number sent as text, such as "12", counts as mistyped and gives 0. So does a fraction such as
// 1.5, because toInteger() falls back to its default for a value that is not whole.
qint64 number(const QJsonObject& json, const char* key) {
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isDouble() ? value.toInteger() : 0;
}

}  // namespace

HomeBannerItemModel::HomeBannerItemModel(const QJsonObject& json)
    : id(number(json, "id")),
      clientVersion(text(json, "client_version")),
      clientType(text(json, "client_type")),
      advTitle(text(json, "adv_title")),
      advPriority(number(json, "adv_priority")),
      advType(text(json, "adv_type")),
      resourceURI(text(json, "resource_uri")),
      redirectURL(text(json, "redirect_url")),
      redirectType(number(json, "redirect_type")),
      beginEffectTime(text(json, "begin_effect_time")),
      endEffectTime(text(json, "end_effect_time")),
      addTime(text(json, "add_time")),
      remark(text(json, "remark")),
      status(number(json, "status")),
      showType(number(json, "show_type")),
      resourceType(number(json, "resource_type")),
      resourceContent(text(json, "resource_content")) {}

// A value that is not an object reads as an empty one and leaves a tag with default fields.
// isSelected and isPlatform are not taken from the JSON; isPlatform in particular does not follow
// from tag_type here.
ZVAllFGameSegmentModel::ZVAllFGameSegmentModel(const QJsonValue& value) {
    const QJsonObject json = value.toObject();
    sort_type = json.value("sort_type").toBool();
    tag_type = number(json, "tag_type");
    tag_id = number(json, "tag_id");
    tag_name = text(json, "tag_name");
    tag_icon = text(json, "tag_icon");
}

QString ZVAllFGameSegmentModel::displayTitle() const {
    // Ten characters still fit uncut; eleven become the first ten plus the dots.
    if (isPlatform || CatalogueText::graphemeCount(tag_name) <= 10) {
        return tag_name;
    }
    return CatalogueText::leftGraphemes(tag_name, 10) + QStringLiteral("...");
}
