/*
 * Turns an alert request into a modal window on a later pass of the event loop and reports the
 * outcome through the finished callback. The window lives only inside the queued lambda, and one
 * shared flag ties its button blocks to the fallback after the modal loop.
 */
#include "Common/alertWindowPresenter.h"

#include <QPointer>
#include <QTimer>
#include <memory>

namespace trimbly {

void AlertWindowPresenter::open(const AlertRequest& request, Finished finished) {
    QPointer<AlertWindowPresenter> self(this);
    QTimer::singleShot(0, this, [self, request, finished = std::move(finished)] {
        auto answered = std::make_shared<bool>(false);
        auto answer = [answered, finished](int pressed) {
            // The first answer wins. Pressing the first button sends 0, so the -1 sent after
            // runModal returns is dropped.
            if (!std::exchange(*answered, true)) {
                finished(pressed);
            }
        };
        const std::optional<QString> highlight =
            request.buttons.size() > 0 ? std::optional<QString>(request.buttons.at(0)) : std::nullopt;
        const std::optional<QString> cancel =
            request.buttons.size() > 1 ? std::optional<QString>(request.buttons.at(1)) : std::nullopt;
        auto alert = std::make_unique<JXCommonAlertWindowController>();
        alert->window();
        alert->configure(std::nullopt, std::nullopt, request.message, cancel, highlight);
        alert->highlightButtonBlock = [answer] { answer(0); };
        alert->cancelButtonBlock = [answer] { answer(1); };
        if (self) {
            // Emitted before runModal, which holds this function until the alert ends.
            emit self->alertOpened(alert.get());
        }
        alert->runModal();
        answer(-1);  // closed without a button
    });
}

}  // namespace trimbly
