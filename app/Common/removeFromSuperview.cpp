/*
 * Detaches a view from its parent; a null or parentless one is left alone.
 */
#include "Common/removeFromSuperview.h"

#include <QWidget>

void removeFromSuperview(QWidget* view) {
    if (!view || !view->parentWidget()) {
        return;
    }
    view->hide();
    view->setParent(nullptr);
}
