// The app's alert presenter for services: each request becomes the common
// alert window, modal, opened from the main loop after the service's call has
// returned (the service never runs inside the alert's loop). The first button
// is the highlight button, the second (when there is one) the cancel button.
#pragma once

#include <QObject>

#include "Common/jxCommonAlertWindowController.h"
#include "services/common/alertPresenter.h"

namespace trimbly {

class AlertWindowPresenter : public QObject, public AlertPresenter {
    Q_OBJECT
  public:
    using QObject::QObject;
    void open(const AlertRequest& request, Finished finished) override;

  signals:
    // The window of a request is open (tests and screens that want to know).
    void alertOpened(JXCommonAlertWindowController* alert);
};

}  // namespace trimbly
