#pragma once

#include <QJsonValue>
#include <QList>
#include <optional>

#include "services/models/zvGameInfo.h"

// Bringing the stored my-games list in step with the service's by-ids reply.
namespace MyGamesSync {

// The stored games' ids, in stored order (what the by-ids request sends).
QList<qint64> storedGameIds();

// Rewrites the stored list from the reply in one transaction: the reply
// decides which games stay and refreshes their data; each kept game keeps
// its sort index and like, new ones go below all others, unliked. A reply
// without a "game_list" array says nothing about the list and changes
// nothing (false); an explicit empty array empties it. Blocks until saved.
bool applyReply(const QJsonValue& reply, std::optional<QString>* error = nullptr);
bool applyGames(const QList<ZVGameInfo>& games, std::optional<QString>* error = nullptr);

}  // namespace MyGamesSync
