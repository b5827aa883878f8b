// The modal loop of a dialog window: runs while the window is shown
// application-modal and ends on quit, or when its owner goes.
#pragma once

#include <QEventLoop>
#include <QWidget>

namespace trimbly {

class ModalLoop {
  public:
    ModalLoop() = default;
    ModalLoop(const ModalLoop&) = delete;
    ModalLoop& operator=(const ModalLoop&) = delete;
    ~ModalLoop() { quit(); }

    bool isRunning() const { return m_loop != nullptr; }
    // Shows window application-modal and returns once the loop is quit.
    void run(QWidget* window) {
        window->setWindowModality(Qt::ApplicationModal);
        window->show();
        window->activateWindow();
        QEventLoop loop;
        m_loop = &loop;
        loop.exec(QEventLoop::DialogExec);
        m_loop = nullptr;
    }
    void quit() {
        if (m_loop) {
            m_loop->quit();
        }
    }

  private:
    QEventLoop* m_loop = nullptr;
};

}  // namespace trimbly
