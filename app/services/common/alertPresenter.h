#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// What a service shows when it has to ask the user: a message and its buttons,
// first button first.
struct AlertRequest {
    QString message;
    QStringList buttons;
};

// The user interface's way of asking. open() returns at once; finished runs
// later on the main thread, exactly once, with the index of the button pressed
// (-1 when the alert closed without one or could not be shown). A service never
// waits for the answer in a loop of its own: it goes on in finished.
class AlertPresenter {
  public:
    using Finished = std::function<void(int pressed)>;
    virtual ~AlertPresenter() = default;
    virtual void open(const AlertRequest& request, Finished finished) = 0;
};
