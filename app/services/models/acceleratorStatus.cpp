/*
 * Maps the daemon's number to the app's state, and the state to a fixed English word.
 */
#include "services/models/acceleratorStatus.h"

EAcceleratorStatus acceleratorStatusFromDaemon(qint64 status) {
    switch (status) {
        case 1:
            return EAcceleratorStatus::on;
        case 3:
            return EAcceleratorStatus::connecting;
        case 4:
            return EAcceleratorStatus::disconnecting;
        // Numbers without a state of their own, such as 0, 2 or a negative one, read as off.
        default:
            return EAcceleratorStatus::off;
    }
}

QString acceleratorStatusName(EAcceleratorStatus status) {
    switch (status) {
        case EAcceleratorStatus::off:
            return QStringLiteral("off");
        case EAcceleratorStatus::on:
            return QStringLiteral("on");
        case EAcceleratorStatus::connecting:
            return QStringLiteral("connecting");
        case EAcceleratorStatus::disconnecting:
            return QStringLiteral("disconnecting");
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new state is not handled above.
    return QStringLiteral("off");
}
