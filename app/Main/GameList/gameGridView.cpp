#include "Main/GameList/gameGridView.h"

#include <QResizeEvent>
#include <QScrollBar>

#include "Common/appStyle.h"
#include "Common/zvCustomScroller.h"
#include "Main/GameList/gameGridAccessible.h"

GameGridView::GameGridView(bool singleRow, QWidget* parent) : QListView(parent) {
    trimbly::installGameGridAccessibility();
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    // A wrapping grid's cells follow its width (the delegate widens them so
    // the columns fill it), which a cached uniform size would not.
    setUniformItemSizes(singleRow);
    setWrapping(!singleRow);
    setFlow(QListView::LeftToRight);
    setLayoutMode(QListView::SinglePass);
    setSpacing(0);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (singleRow) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    } else {
        ZVCustomScroller::installOverlay(this);
        verticalScrollBar()->setSingleStep(24);
    }
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tiles take the keyboard (their delegate steps through their buttons);
    // a wrapping grid's tiles widen so that its columns fill its width.
    setFocusPolicy(Qt::StrongFocus);
    setProperty("tilesFillWidth", !singleRow);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, trimbly::appColor(trimbly::AppStyle::Role::background));
    setPalette(palette);
    viewport()->setAutoFillBackground(true);
}

void GameGridView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // The cells follow the width: lay the grid out again for a new one (the
    // list view itself does so only when a wrapping grid's height changes).
    if (isWrapping() && event->size().width() != event->oldSize().width()) {
        scheduleDelayedItemsLayout();
    }
}
