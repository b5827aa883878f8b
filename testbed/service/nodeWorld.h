#pragma once

// The big part of the test world made in code: relay nodes numbered from an
// address range, some silent, most 50-200 ms away, some of the follow-up
// kind, a few fixed. world.json's "generatedNodes" sets the shape; the
// service lists them with the world's own nodes, and the tests and benchmarks
// answer their probes from the same list (testbed/nodes).

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "testbed/nodes/nodeEchoTun.h"

namespace testService {

struct WorldNode {
    qint64 id = 0;
    QString ip;
    quint32 address = 0;  // host byte order
    int type = 1;         // 1: main sweep, 2: follow-up (multi-link entry nodes)
    QString hostName;
    QString source;  // "fix" or "dynamic"
    int delayMs = 0;
    bool silent = false;
    // The node's delay to the area "eu" after a node probe; 0: it only echoes.
    int areaDelayMs = 0;
};

// The nodes of world["generatedNodes"]: {"count", "network", "firstId",
// "silentEvery", "followUpEvery", "fixEvery", "plainEchoEvery"}.
QList<WorldNode> generatedNodes(const QJsonObject& spec, quint16 udpingPort = 7788);
// The node as the node_assign and world node objects carry it.
QJsonObject worldNodeJson(const WorldNode& node, quint16 udpingPort = 7788);
// How the node range behind a NodeEchoTun answers: each node after its delay
// (silent ones never), a node probe with its area delay when it has one.
std::function<std::optional<zvtest::EchoNode>(uint32_t)> echoBehaviour(const QList<WorldNode>& nodes);

}  // namespace testService
