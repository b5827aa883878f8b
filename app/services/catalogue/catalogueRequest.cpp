/*
 * Keeps a request's state in one shared block, so an abort through one copy of the handle is seen
 * by the copy that later tries to claim the completion.
 */
#include "services/catalogue/catalogueRequest.h"

CatalogueRequest CatalogueRequest::make(QObject* context) {
    CatalogueRequest request;
    request.m_state = std::make_shared<State>();
    request.m_state->hadContext = context != nullptr;
    request.m_state->context = context;
    return request;
}

void CatalogueRequest::abort() {
    if (m_state) {
        m_state->aborted = true;
    }
}

bool CatalogueRequest::isActive() const {
    // A null pointer alone can't tell a request made without a context from one whose context was
    // destroyed; hadContext separates the two, and the first stays active.
    return m_state && !m_state->aborted && !m_state->finished &&
           (!m_state->hadContext || !m_state->context.isNull());
}

bool CatalogueRequest::claimCompletion() const {
    if (!isActive()) {
        return false;
    }
    m_state->finished = true;
    return true;
}
