#include "Main/GameList/gameGridView.h"

#include <QScrollBar>

#include "Common/appStyle.h"

GameGridView::GameGridView(bool singleRow, QWidget* parent) : QListView(parent) {
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setWrapping(!singleRow);
    setFlow(QListView::LeftToRight);
    setLayoutMode(QListView::SinglePass);
    setSpacing(0);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(singleRow ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, trimbly::appColor(trimbly::AppStyle::Role::background));
    setPalette(palette);
    viewport()->setAutoFillBackground(true);
}
