#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "daemon/common/session.h"

namespace zvproxy {

// One round of the once-a-second sweep over the sessions of an input
// manager, by id: from `cursor` (0: the
// first id) at most `batch` sessions are looked at; an expired one is closed,
// and one found expired and closed already (or empty) is taken out of the
// table after `onRelease(id, session)` ran for it. The cursor moves on past
// the sessions looked at and starts over at the first id after the last, so
// that a large table is swept a batch a second. A cursor whose session is
// gone starts over at the first id and sweeps nothing this round.
template <typename OnRelease>
void sweepSessions(std::map<uint64_t, std::shared_ptr<Session>>& sessions, uint64_t& cursor, uint32_t batch,
                   uint64_t now, OnRelease&& onRelease) {
    if (sessions.empty()) {
        return;
    }
    if (cursor == 0) {
        cursor = sessions.begin()->first;
    }
    auto it = sessions.find(cursor);
    if (it == sessions.end()) {
        cursor = sessions.begin()->first;
        return;
    }
    std::vector<uint64_t> released;
    for (uint32_t n = 0; n < batch && it != sessions.end(); ++n, ++it) {
        auto& session = it->second;
        if (!session || (session->isExpired(now) && session->isClosed())) {
            released.push_back(it->first);
        } else if (session->isExpired(now)) {
            session->close();
        }
    }
    cursor = it == sessions.end() ? sessions.begin()->first : it->first;
    for (uint64_t id : released) {
        auto found = sessions.find(id);
        onRelease(id, found->second);
        if (cursor == id) {
            cursor = 0;
        }
        sessions.erase(found);
    }
}

}  // namespace zvproxy
