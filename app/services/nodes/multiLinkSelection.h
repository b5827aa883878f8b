#pragma once

#include <QList>
#include <optional>

#include "services/models/zvNodeInfoModel.h"

// The multi-link choice of the process: written by the zone and node chooser
// and the game page, read by the start chain, the port checks and the reports.
// Main thread only.
struct MultiLinkSelection {
    static MultiLinkSelection& shared() {
        static MultiLinkSelection instance;
        return instance;
    }

    std::optional<ZVNodeInfoModel> selectedSecondNode;
    std::optional<JXZoneNodePathInfo> selectedMainZonePath;
    QList<JXZoneNodePathInfo> selectedMultiZonePaths;
    std::optional<ZVNodeInfoModel> accingMultiLinkNode;
};
