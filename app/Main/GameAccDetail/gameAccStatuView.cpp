/*
 * Constructs and destroys a child widget with nothing added to QWidget.
 */
#include "Main/GameAccDetail/gameAccStatuView.h"

GameAccStatuView::GameAccStatuView(QWidget* parent) : QWidget(parent) {}

GameAccStatuView::~GameAccStatuView() = default;
