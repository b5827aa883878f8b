#pragma once

#include <QMetaType>
#include <QString>

// The app's state of the acceleration that runs inside the helper daemon.
enum class EAcceleratorStatus { off, on, connecting, disconnecting };
// The daemon's status number as the app's state: 1 on, 3 connecting,
// 4 disconnecting, every other number off.
EAcceleratorStatus acceleratorStatusFromDaemon(qint64 status);
QString acceleratorStatusName(EAcceleratorStatus status);

Q_DECLARE_METATYPE(EAcceleratorStatus)
