// Takes a view out of the view it is in, keeping the view itself: it is hidden
// and has no parent afterwards (whoever made it still owns it).
#pragma once

class QWidget;

void removeFromSuperview(QWidget* view);
