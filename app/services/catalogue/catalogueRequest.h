#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

// The catalogue pages' hold on one request: its completion runs only while
// the request is not aborted and its context object lives, so a late reply
// for a tag no longer shown or an older search is dropped. Copies share the
// one request; an empty handle does nothing.
class CatalogueRequest {
  public:
    CatalogueRequest() = default;
    static CatalogueRequest make(QObject* context);

    void abort();
    // Neither finished nor aborted.
    bool isActive() const;
    // True exactly once, when the completion may run now; the request then
    // counts as finished.
    bool claimCompletion() const;

  private:
    struct State {
        bool aborted = false;
        bool finished = false;
        bool hadContext = false;
        QPointer<QObject> context;
    };
    std::shared_ptr<State> m_state;
};
