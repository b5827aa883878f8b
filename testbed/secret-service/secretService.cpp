/*
 * Answers Secret Service calls from an in-memory map of items, with a lock flag and an optional
 * delay. handleMessage() passes each method call to properties() or secretCall(), which build the
 * complete reply, and answer() sends it now or later. State therefore changes when the call
 * arrives, not when its reply leaves. Locked operations that would need the user's consent answer
 * with a prompt path, and that prompt never completes unless it is dismissed. registerTypes() must
 * have run before messages are handled.
 */
#include "testbed/secret-service/secretService.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDateTime>
#include <QTimer>

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QString kCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");
// Clients may address the collection by this alias, so it is accepted wherever kCollection is.
const QString kDefaultAlias = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString kServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionIface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemIface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPromptIface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kSessionIface = QStringLiteral("org.freedesktop.Secret.Session");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");

using StringMap = QMap<QString, QString>;

// The Secret Service's secret: (session, parameters, value, content type).
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

using SecretMap = QMap<QDBusObjectPath, Secret>;

}  // namespace

// Q_DECLARE_METATYPE specialises a Qt template and must stand at global scope, which is why the
// unnamed namespace is closed and reopened around it.
Q_DECLARE_METATYPE(Secret)
Q_DECLARE_METATYPE(SecretMap)

namespace {

// The order of the fields is the wire format. QtDBus also derives the type's D-Bus signature from
// this operator, so it must stay in step with the reading one below.
QDBusArgument& operator<<(QDBusArgument& out, const Secret& secret) {
    out.beginStructure();
    out << secret.session << secret.parameters << secret.value << secret.contentType;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, Secret& secret) {
    in.beginStructure();
    in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    in.endStructure();
    return in;
}

// D-Bus has no null object path, so the Secret Service uses "/" for no object or no prompt needed.
QDBusObjectPath none() {
    return QDBusObjectPath(QStringLiteral("/"));
}

// An item matches if it has every wanted pair; extra attributes do not matter. Wanting {a:1} finds
// an item with {a:1, b:2}, and an empty request matches all items.
bool matches(const StringMap& attributes, const StringMap& wanted) {
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        // value() gives an empty string for a missing key, so contains() is needed to tell a
        // missing attribute from one that is present but empty.
        if (attributes.value(it.key()) != it.value() || !attributes.contains(it.key())) {
            return false;
        }
    }
    return true;
}

// The reply needs this wrapper where the protocol asks for a variant; a bare QVariant would be
// sent as the type it holds.
QDBusVariant variant(const QVariant& value) {
    return QDBusVariant(value);
}

}  // namespace

namespace testSecrets {

void registerTypes() {
    qDBusRegisterMetaType<StringMap>();
    qDBusRegisterMetaType<Secret>();
    qDBusRegisterMetaType<SecretMap>();
    qDBusRegisterMetaType<QList<QDBusObjectPath>>();
}

SecretService::SecretService(QDBusConnection bus) : m_bus(std::move(bus)) {}

QString SecretService::introspect(const QString&) const {
    return {};  // libsecret does not ask
}

void SecretService::answer(const QDBusMessage& reply) {
    if (m_delayMs == 0) {
        m_bus.send(reply);
        return;
    }
    // Each reply has its own timer, so delays overlap instead of adding up: with 500 ms, calls
    // arriving at 0 and 10 ms are answered at about 500 and 510. With this as context, replies
    // still waiting are dropped when the service is destroyed.
    QTimer::singleShot(m_delayMs, this, [this, reply] { m_bus.send(reply); });
}

bool SecretService::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    if (message.type() != QDBusMessage::MethodCallMessage) {
        // False tells QtDBus that the message was not handled here. Method calls always get true,
        // even when the answer is an error.
        return false;
    }
    ++m_calls;
    // Just the Properties interface is told apart here. secretCall() goes by path and member and
    // does not look at the interface.
    const QDBusMessage reply =
        message.interface() == kPropertiesIface ? properties(message) : secretCall(message);
    answer(reply);
    return true;
}

// The paths come in string order of the map keys, not in order of creation: i10 stands before i2.
QList<QDBusObjectPath> SecretService::itemPaths() const {
    QList<QDBusObjectPath> out;
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
        out << QDBusObjectPath(it.key());
    }
    return out;
}

QString SecretService::newPrompt() {
    return kRoot + QStringLiteral("/prompt/p%1").arg(m_nextPrompt++);
}

// Chooses by object path first, then by member. A known path with an unknown member falls through
// to the error at the end. args.value() gives an invalid QVariant for a missing argument, so short
// calls are read as default values instead of failing.
QDBusMessage SecretService::secretCall(const QDBusMessage& message) {
    const QString path = message.path();
    const QString member = message.member();
    const QVariantList args = message.arguments();
    const bool isCollection = path == kCollection || path == kDefaultAlias;
    const auto error = [&](const QString& name, const QString& text) {
        return message.createErrorReply(name, text);
    };

    if (path == kRoot) {
        if (member == QLatin1String("OpenSession")) {
            // Plain sessions carry secrets unencrypted, so the output returned below is an empty
            // string. The session path is handed out but not stored, and later calls do not check
            // it.
            if (args.value(0).toString() != QLatin1String("plain")) {
                return error(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                             "only plain sessions");
            }
            const QString session = kRoot + QStringLiteral("/session/s%1").arg(m_nextSession++);
            return message.createReply(
                {QVariant::fromValue(variant(QString())), QVariant::fromValue(QDBusObjectPath(session))});
        }
        if (member == QLatin1String("SearchItems")) {
            const StringMap wanted = qdbus_cast<StringMap>(args.value(0));
            QList<QDBusObjectPath> unlocked;
            QList<QDBusObjectPath> locked;
            // The lock covers the whole collection, so all matches land in the same list and the
            // other stays empty.
            for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
                if (matches(it->attributes, wanted)) {
                    (m_locked ? locked : unlocked) << QDBusObjectPath(it.key());
                }
            }
            return message.createReply({QVariant::fromValue(unlocked), QVariant::fromValue(locked)});
        }
        if (member == QLatin1String("Unlock") || member == QLatin1String("Lock")) {
            const auto objects = qdbus_cast<QList<QDBusObjectPath>>(args.value(0));
            // When locked, no object is reported as unlocked and the caller gets a prompt instead.
            // Otherwise the objects are returned as done, with no prompt. Neither call changes
            // m_locked; that is left to setLocked().
            if (member == QLatin1String("Unlock") && m_locked) {
                // The prompt a user would have to answer; here nobody does.
                return message.createReply({QVariant::fromValue(QList<QDBusObjectPath>()),
                                            QVariant::fromValue(QDBusObjectPath(newPrompt()))});
            }
            return message.createReply({QVariant::fromValue(objects), QVariant::fromValue(none())});
        }
        if (member == QLatin1String("GetSecrets")) {
            const auto objects = qdbus_cast<QList<QDBusObjectPath>>(args.value(0));
            const QDBusObjectPath session = qdbus_cast<QDBusObjectPath>(args.value(1));
            SecretMap secrets;
            for (const QDBusObjectPath& object : objects) {
                // Unknown paths are left out of the map without an error, and while locked the map
                // is empty. Callers see missing entries, not a failed call.
                if (!m_locked && m_items.contains(object.path())) {
                    const Item& item = m_items[object.path()];
                    secrets.insert(object, Secret{session, {}, item.value, item.contentType});
                }
            }
            return message.createReply({QVariant::fromValue(secrets)});
        }
        if (member == QLatin1String("ReadAlias")) {
            return message.createReply({QVariant::fromValue(
                args.value(0).toString() == QLatin1String("default") ? QDBusObjectPath(kCollection)
                                                                     : none())});
        }
    } else if (isCollection) {
        if (member == QLatin1String("CreateItem")) {
            // Nothing is stored while locked: the item path is "/" and the prompt path is a real
            // one.
            if (m_locked) {
                return message.createReply(
                    {QVariant::fromValue(none()), QVariant::fromValue(QDBusObjectPath(newPrompt()))});
            }
            const QVariantMap props = qdbus_cast<QVariantMap>(args.value(0));
            const Secret secret = qdbus_cast<Secret>(args.value(1));
            const bool replace = args.value(2).toBool();
            Item item;
            // Property names arrive with their interface in front, as in
            // org.freedesktop.Secret.Item.Label.
            item.label = props.value(kItemIface + QStringLiteral(".Label")).toString();
            item.attributes = qdbus_cast<StringMap>(props.value(kItemIface + QStringLiteral(".Attributes")));
            item.value = secret.value;
            item.contentType = secret.contentType;
            QString itemPath;
            if (replace) {
                for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
                    // Replacing needs exactly equal attributes, unlike the subset test of a
                    // search. If several items are equal, the last in key order is replaced.
                    if (it->attributes == item.attributes) {
                        itemPath = it.key();
                    }
                }
            }
            // A replaced item keeps its path. After i1 is created, the same attributes with
            // replace set give i1 again; without it they give a second item, i2.
            if (itemPath.isEmpty()) {
                itemPath = kCollection + QStringLiteral("/i%1").arg(m_nextItem++);
            }
            m_items.insert(itemPath, item);
            return message.createReply(
                {QVariant::fromValue(QDBusObjectPath(itemPath)), QVariant::fromValue(none())});
        }
        // The collection's own search returns a single list, so it does not split by lock state as
        // the one on the root path does.
        if (member == QLatin1String("SearchItems")) {
            const StringMap wanted = qdbus_cast<StringMap>(args.value(0));
            QList<QDBusObjectPath> found;
            for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
                if (matches(it->attributes, wanted)) {
                    found << QDBusObjectPath(it.key());
                }
            }
            return message.createReply({QVariant::fromValue(found)});
        }
    } else if (m_items.contains(path)) {
        if (member == QLatin1String("Delete")) {
            // While locked the item stays and the caller gets a prompt path.
            if (m_locked) {
                return message.createReply({QVariant::fromValue(QDBusObjectPath(newPrompt()))});
            }
            m_items.remove(path);
            return message.createReply({QVariant::fromValue(none())});
        }
        // The secret carries the session path the caller passed in. A locked call falls through to
        // the IsLocked error below.
        if (member == QLatin1String("GetSecret") && !m_locked) {
            const Item& item = m_items[path];
            return message.createReply({QVariant::fromValue(
                Secret{qdbus_cast<QDBusObjectPath>(args.value(0)), {}, item.value, item.contentType})});
        }
        if (member == QLatin1String("GetSecret")) {
            return error(QStringLiteral("org.freedesktop.Secret.Error.IsLocked"), "locked");
        }
    } else if (path.startsWith(kRoot + QStringLiteral("/prompt/"))) {
        if (member == QLatin1String("Prompt")) {
            return message.createReply();  // and Completed never comes
        }
        // The signal reports dismissed as true with an empty result. It goes straight to the bus,
        // so it leaves before the method reply and is not held back by the delay. Any path below
        // /prompt/ is accepted, whether or not it was handed out.
        if (member == QLatin1String("Dismiss")) {
            QDBusMessage completed =
                QDBusMessage::createSignal(path, kPromptIface, QStringLiteral("Completed"));
            completed << true << QVariant::fromValue(variant(QString()));
            m_bus.send(completed);
            return message.createReply();
        }
    } else if (path.startsWith(kRoot + QStringLiteral("/session/")) && member == QLatin1String("Close")) {
        // Nothing is stored for a session, so closing one has nothing to free.
        return message.createReply();
    }
    return error(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 QStringLiteral("%1 on %2 is not part of this stand-in").arg(member, path));
}

// Collects all properties of the object first, so that Get and GetAll answer from the same map.
// The requested interface is not checked; it appears just in the error text.
QDBusMessage SecretService::properties(const QDBusMessage& message) {
    const QString path = message.path();
    const QVariantList args = message.arguments();
    const QString iface = args.value(0).toString();
    // No times are stored, so Created and Modified are the moment of the call, in seconds, and
    // change from one read to the next.
    const qulonglong now = static_cast<qulonglong>(QDateTime::currentSecsSinceEpoch());
    QVariantMap all;
    if (path == kRoot) {
        all.insert(QStringLiteral("Collections"),
                   QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kCollection)}));
    } else if (path == kCollection || path == kDefaultAlias) {
        all.insert(QStringLiteral("Items"), QVariant::fromValue(itemPaths()));
        all.insert(QStringLiteral("Label"), QStringLiteral("Login"));
        all.insert(QStringLiteral("Locked"), m_locked);
        all.insert(QStringLiteral("Created"), now);
        all.insert(QStringLiteral("Modified"), now);
    } else if (m_items.contains(path)) {
        const Item& item = m_items[path];
        all.insert(QStringLiteral("Attributes"), QVariant::fromValue(item.attributes));
        all.insert(QStringLiteral("Label"), item.label);
        all.insert(QStringLiteral("Locked"), m_locked);
        all.insert(QStringLiteral("Created"), now);
        all.insert(QStringLiteral("Modified"), now);
    } else {
        // An unknown path fails before the member is looked at, so even Set needs an existing
        // object.
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"), path);
    }
    if (message.member() == QLatin1String("GetAll")) {
        return message.createReply({QVariant::fromValue(all)});
    }
    if (message.member() == QLatin1String("Get")) {
        const QString name = args.value(1).toString();
        if (!all.contains(name)) {
            return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                            iface + '.' + name);
        }
        // A single value has to be wrapped as a variant by hand; in GetAll, QtDBus does this for
        // the values of a QVariantMap.
        return message.createReply({QVariant::fromValue(variant(all.value(name)))});
    }
    if (message.member() == QLatin1String("Set")) {
        return message.createReply();  // labels and attributes are not changed here
    }
    return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                    message.member());
}

}  // namespace testSecrets
