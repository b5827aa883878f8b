/*
 * Sends the two node requests as GETs through NetworkManager and turns each JSON reply into plain
 * values for the caller's completion. Both pass the context object on with the request, and both
 * call the completion on failure too, so callers must look at success first.
 */
#include "services/nodes/nodeServiceCalls.h"

#include "services/identity/commonTool.h"
#include "services/net/networkManager.h"

void fetchAllNodeList(QObject* context, std::function<void(bool, const QString&)> completion) {
    NetworkManager::apiRequest(
        context, HttpMethod::Get, CommonTool::apiBaseAddress() + "/api/common_bll/v1/get_all_node",
        QJsonObject{{"version", CommonTool::appVersion()}, {"crypto_method", "AES-ECB"}}, {},
        ParameterEncoding::Default, [completion](const ApiResponse& response) {
            completion(response.success, response.result.toObject().value("node_list").toString());
        });
}

void requestNodeAssignList(QObject* context, qint64 gameId, qint64 zoneId,
                           const std::optional<QString>& nodeIp,
                           std::function<void(const NodeAssignReply&)> completion) {
    QJsonObject parameters{{"game_id", gameId}, {"zone_id", zoneId}, {"acct_mode", "zvproxy"}};
    // With no cached node the parameter is left out, not sent empty.
    if (nodeIp) {
        parameters.insert("node_ip", *nodeIp);
    }
    NetworkManager::apiRequest(
        context, HttpMethod::Get, CommonTool::apiBaseAddress() + "/api/common_bll/v1/mac/node_assign",
        parameters, {}, ParameterEncoding::Default, [completion](const ApiResponse& response) {
            NodeAssignReply reply;
            reply.success = response.success;
            reply.result = response.result.toObject();
            // A missing or non-numeric status reads as 0, just like a real 0; result keeps the raw
            // object for telling them apart.
            reply.status = reply.result.value("status").toInteger();
            reply.msg = reply.result.value("msg").toString();
            completion(reply);
        });
}
