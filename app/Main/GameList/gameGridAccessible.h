// The game lists on the accessibility bus: the view is a list whose items are
// its tiles (named after their games), and each tile's buttons are buttons
// inside its item (accelerate, stop, zone, like, delete), with the names their
// tool tips show. Pressing one through the bus acts as a click on it; their
// places are where the pointer finds them, so a scripted user can also click
// them by name.
#pragma once

class QAbstractItemView;
class QAccessibleInterface;
class QObject;
class QString;

namespace trimbly {

// The accessible interface of a game list's view (GameGridView), for the
// application's accessibility factory.
QAccessibleInterface* gameGridAccessibleFactory(const QString& className, QObject* object);

// Installs the factory once.
void installGameGridAccessibility();

}  // namespace trimbly
