/*
 * Turns a short JSON description into a repeatable list of relay nodes and gives two views of that
 * list. A node's values follow from its index and the description, so the same description yields
 * the same nodes on each run. One view is the JSON the service serves, the other a lookup by
 * address that answers probes. Both draw on the same WorldNode values, so the listed area delay
 * and the probed one agree.
 */
#include "testbed/service/nodeWorld.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <memory>
#include <unordered_map>

namespace testService {

QList<WorldNode> generatedNodes(const QJsonObject& spec, quint16 udpingPort) {
    (void)udpingPort;
    QList<WorldNode> nodes;
    const int count = spec.value("count").toInt(0);
    const quint32 base = QHostAddress(spec.value("network").toString("10.77.0.0")).toIPv4Address();
    const qint64 firstId = spec.value("firstId").toInteger(5000);
    const int silentEvery = spec.value("silentEvery").toInt(10);
    const int followUpEvery = spec.value("followUpEvery").toInt(8);
    const int fixEvery = spec.value("fixEvery").toInt(25);
    const int plainEchoEvery = spec.value("plainEchoEvery").toInt(7);
    for (int i = 0; i < count; ++i) {
        WorldNode node;
        node.id = firstId + i;
        node.address = base + 1 + static_cast<quint32>(i);
        node.ip = QHostAddress(node.address).toString();
        // With followUpEvery 8 the nodes at 7, 15 and 23 are type 2. Zero or less turns the kind
        // off, and testing that first keeps the modulo from dividing by zero.
        node.type = followUpEvery > 0 && i % followUpEvery == followUpEvery - 1 ? 2 : 1;
        node.silent = silentEvery > 0 && i % silentEvery == silentEvery - 1;
        // Spreads the delays over 50 to 200 ms without random numbers: i = 1 gives 87, i = 5 gives
        // 50 + 185 % 151 = 84.
        node.delayMs = 50 + (i * 37) % 151;
        node.source = fixEvery > 0 && i % fixEvery == 0 ? "fix" : "dynamic";
        // With plainEchoEvery 7 the nodes at 3, 10 and 17 get 0; the others get 10 to 99, such as
        // 23 for i = 1.
        node.areaDelayMs = plainEchoEvery > 0 && i % plainEchoEvery == 3 ? 0 : 10 + (i * 13) % 90;
        node.hostName = QStringLiteral("Node %1 (%2)").arg(i + 1).arg(node.ip);
        nodes.append(node);
    }
    return nodes;
}

QJsonObject worldNodeJson(const WorldNode& node, quint16 udpingPort) {
    return QJsonObject{{"id", node.id},
                       {"host_name", node.hostName},
                       {"publicip", node.ip},
                       {"udping_port", udpingPort},
                       {"support_protocol", "udp,tcp"},
                       {"node_source", node.source},
                       {"zone_type", node.type},
                       {"path", QJsonArray{QJsonObject{{"ip", node.ip},
                                                       {"tcp_port", QJsonArray{2080}},
                                                       {"udp_port", QJsonArray{9999}},
                                                       {"desDelay", node.areaDelayMs}}}},
                       {"des", QJsonArray{node.areaDelayMs}}};
}

// The table sits behind a shared pointer so that copies of the returned function use one table,
// which outlives the node list. An address outside it yields nullopt, which is distinct from a
// node that is present but silent.
std::function<std::optional<zvtest::EchoNode>(uint32_t)> echoBehaviour(const QList<WorldNode>& nodes) {
    auto table = std::make_shared<std::unordered_map<uint32_t, zvtest::EchoNode>>();
    for (const WorldNode& node : nodes) {
        zvtest::EchoNode echo;
        echo.delayMs = static_cast<uint32_t>(node.delayMs);
        echo.silent = node.silent;
        if (node.areaDelayMs > 0) {
            const QJsonObject reply{
                {"delay", QJsonArray{QJsonObject{{"area", "eu"}, {"delay", node.areaDelayMs}},
                                     QJsonObject{{"area", "jp"}, {"delay", node.areaDelayMs + 150}}}}};
            echo.areaReply = QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
        }
        (*table)[node.address] = echo;
    }
    return [table](uint32_t address) -> std::optional<zvtest::EchoNode> {
        const auto it = table->find(address);
        if (it == table->end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

}  // namespace testService
