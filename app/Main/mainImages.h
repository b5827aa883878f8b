// The images the main window, the account popover and the settings window
// name, drawn here; any other name is the kit's (appImage).
#pragma once

#include <QPixmap>
#include <QString>

namespace trimbly {

QPixmap mainImage(const QString& name);

}  // namespace trimbly
