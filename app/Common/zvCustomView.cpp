/*
 * Accepting the press keeps Qt from passing it to the parent.
 */
#include "Common/zvCustomView.h"

#include <QMouseEvent>

void ZVCustomView::mousePressEvent(QMouseEvent* event) {
    event->accept();
}
