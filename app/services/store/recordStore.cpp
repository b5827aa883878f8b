/*
 * Runs one SQLite file through two connections: one made by the thread that calls setUp, one owned
 * by a writer thread that works through a task queue. setUp opens and migrates on the first, then
 * starts the writer and waits for its connection before m_open lets work in. A save goes through
 * post, writerLoop and runBlock as one transaction, and its outcome comes back through a promise
 * or a call queued to the application's thread. m_mutex guards the queue, the stop and open flags
 * and the path, and is not held while a task runs.
 */
#include "services/store/recordStore.h"

#include "services/common/appSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlError>
#include <QStandardPaths>
#include <QThread>
#include <future>

Q_LOGGING_CATEGORY(lcRecordStore, "trimbly.recordstore")

namespace {

// Each entry brings a file from the version before it to its own; a file is
// never changed by a version it does not know.
struct Migration {
    int version;
    std::initializer_list<const char*> statements;
};

// Keep the entries in ascending order: migrate walks them front to back and skips those at or
// below the file's version, so a new file (version 0) runs all three and a file at 2 runs only the
// last. The last version must equal kSchemaVersion, since a file raised past it is refused at the
// next setUp.
const Migration kMigrations[] = {
    {1,
     {"CREATE TABLE MyAccGame (id INTEGER PRIMARY KEY AUTOINCREMENT, gameId INTEGER NOT NULL, "
      "gameInfo TEXT, liked INTEGER NOT NULL DEFAULT 0, sort_index INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE GameCachedZoneInfo (id INTEGER PRIMARY KEY AUTOINCREMENT, gameId INTEGER NOT NULL, "
      "zoneInfo TEXT, secondZoneId INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE GameZoneCachedNode (id INTEGER PRIMARY KEY AUTOINCREMENT, zoneId INTEGER NOT NULL, "
      "nodeInfo TEXT)",
      "CREATE TABLE GameZoneCachedNodeHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, zoneId INTEGER NOT "
      "NULL, "
      "nodeIp TEXT NOT NULL DEFAULT '', nodeInfo TEXT, addTime INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE ZVMacLog (id INTEGER PRIMARY KEY AUTOINCREMENT, logType TEXT NOT NULL, logContent TEXT, "
      "logTime TEXT)"}},
    // Lookup indexes, and a save counter that orders node-history rows saved
    // within the same second (addTime has whole seconds only).
    {2,
     {"ALTER TABLE GameZoneCachedNodeHistory ADD COLUMN saveOrder INTEGER NOT NULL DEFAULT 0",
      "UPDATE GameZoneCachedNodeHistory SET saveOrder = id",
      "CREATE INDEX MyAccGame_gameId ON MyAccGame (gameId)",
      "CREATE INDEX GameCachedZoneInfo_gameId ON GameCachedZoneInfo (gameId)",
      "CREATE INDEX GameZoneCachedNode_zoneId ON GameZoneCachedNode (zoneId)",
      "CREATE INDEX GameZoneCachedNodeHistory_nodeIp ON GameZoneCachedNodeHistory (nodeIp)",
      "CREATE INDEX GameZoneCachedNodeHistory_zoneId ON GameZoneCachedNodeHistory (zoneId)",
      "CREATE INDEX ZVMacLog_logType ON ZVMacLog (logType)"}},
    // Node history is looked up by zone and node together.
    {3, {"CREATE INDEX GameZoneCachedNodeHistory_zoneNode ON GameZoneCachedNodeHistory (zoneId, nodeIp)"}},
};

// False as well when no application object exists.
bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Queued even when the caller is already on the main thread, so a completion never runs inside the
// saveAsync call that asked for it. Without an application object the task runs at once on the
// calling thread.
void onMain(std::function<void()> task) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    } else {
        task();
    }
}

bool openConnection(const QString& name, const QString& path) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (!db.open()) {
        qCWarning(lcRecordStore) << "cannot open" << path << db.lastError().text();
        return false;
    }
    QSqlQuery pragma(db);
    // In milliseconds: a statement that meets a lock keeps trying for up to 10 seconds. WAL, set
    // next, lets the main connection read while the writer has a transaction open.
    pragma.exec(QStringLiteral("PRAGMA busy_timeout = 10000"));
    pragma.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    return true;
}

// The inner scope destroys the local handle before removeDatabase, which needs every handle and
// query on that connection to be gone.
void closeConnection(const QString& name) {
    {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isValid()) {
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
}

}  // namespace

RecordContext::RecordContext(const QString& connectionName) : m_connection(connectionName) {}

QSqlDatabase RecordContext::database() const {
    // Looked up by name on each call, so the context holds no handle that would block
    // closeConnection. The false keeps Qt from reopening a closed connection.
    return QSqlDatabase::database(m_connection, false);
}

void RecordContext::resetBlockState() {
    m_error.reset();
    m_changed = false;
}

// An error stays until resetBlockState, even if later statements succeed, so one failure is enough
// to roll back the whole block. Later statements still run after a failure, and a second failure
// replaces the text of the first.
QSqlQuery RecordContext::exec(const QString& sql, std::initializer_list<QVariant> values) {
    QSqlDatabase db = database();
    QSqlQuery query(db);
    if (!db.isOpen()) {
        m_error = QStringLiteral("the record store is not open");
        return query;
    }
    if (!query.prepare(sql)) {
        m_error = query.lastError().text();
        qCWarning(lcRecordStore) << "prepare failed:" << *m_error;
        return query;
    }
    for (const QVariant& v : values) {
        query.addBindValue(v);
    }
    if (!query.exec()) {
        m_error = query.lastError().text();
        qCWarning(lcRecordStore) << "statement failed:" << *m_error;
    }
    return query;
}

QSqlQuery RecordContext::write(const QString& sql, std::initializer_list<QVariant> values) {
    QSqlQuery query = exec(sql, values);
    // An UPDATE or DELETE that matches no row affects 0 rows and leaves the block unchanged; its
    // save then reports false with no error.
    if (query.isActive() && query.numRowsAffected() > 0) {
        m_changed = true;
    }
    return query;
}

RecordStore& RecordStore::shared() {
    static RecordStore* store = new RecordStore;  // outlives every static that might log at exit
    return *store;
}

RecordStore::~RecordStore() {
    tearDown();
}

QString RecordStore::defaultPath() {
    const QString configured = AppSettings::shared().string(QStringLiteral("kRecordStorePath"));
    if (!configured.isEmpty()) {
        return configured;
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/Trimbly.sqlite");
}

bool RecordStore::isOpen() const {
    // The mutex is not recursive, so this must not be called while m_mutex is held.
    std::lock_guard lock(m_mutex);
    return m_open;
}

QString RecordStore::path() const {
    std::lock_guard lock(m_mutex);
    return m_path;
}

bool RecordStore::onWriterThread() const {
    // m_writerId keeps its value after the join, and the system may give that id to another
    // thread; joinable rules out such a stale match.
    return m_writer.joinable() && std::this_thread::get_id() == m_writerId;
}

bool RecordStore::setUp(const QString& path) {
    tearDown();
    // The store holds the log book: made 0600 before SQLite opens it (its
    // journal files take the same mode).
    if (!AppSettings::createPrivateFile(path)) {
        qCWarning(lcRecordStore).noquote() << "cannot create" << path;
        return false;
    }
    // Qt's connection names are global to the process, so each setUp takes fresh ones: the first
    // uses trimbly-main-1, the next trimbly-main-2.
    ++m_generation;
    const QString mainName = QStringLiteral("trimbly-main-%1").arg(m_generation);
    const QString writerName = QStringLiteral("trimbly-writer-%1").arg(m_generation);
    if (!openConnection(mainName, path)) {
        closeConnection(mainName);
        return false;
    }
    m_main = std::make_unique<RecordContext>(mainName);
    // Migrated before the writer starts, so the writer's connection only ever meets the final
    // schema.
    if (!migrate(*m_main)) {
        m_main.reset();
        closeConnection(mainName);
        return false;
    }
    // Shared: the writer may still be inside set_value when this thread wakes.
    auto opened = std::make_shared<std::promise<bool>>();
    std::future<bool> openedResult = opened->get_future();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
        m_path = path;
    }
    // A Qt SQL connection may be used only in the thread that created it, so the writer opens and
    // closes its own. It enters writerLoop even when opening failed and waits there until the
    // tearDown below stops it.
    m_writer = std::thread([this, writerName, path, opened] {
        const bool ok = openConnection(writerName, path);
        m_writeContext = std::make_unique<RecordContext>(writerName);
        opened->set_value(ok);
        writerLoop();
        m_writeContext.reset();
        closeConnection(writerName);
    });
    m_writerId = m_writer.get_id();
    if (!openedResult.get()) {
        tearDown();
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_open = true;
    return true;
}

// Does nothing harmful on a store that was never opened, which is why setUp can start with it. It
// must not run on the writer thread, which would then join itself.
void RecordStore::tearDown() {
    if (m_writer.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        // The lock is released before the join because writerLoop needs it to take the remaining
        // tasks.
        m_wake.notify_all();
        m_writer.join();
    }
    if (m_main) {
        // The name is read first, since it is reachable only through the context destroyed on the
        // next step.
        const QString name = m_main->database().connectionName();
        m_main.reset();
        closeConnection(name);
    }
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_stopping = false;
}

int RecordStore::schemaVersion() {
    int version = 0;
    read([&](RecordContext& c) {
        QSqlQuery q = c.exec(QStringLiteral("PRAGMA user_version"));
        if (q.next()) {
            version = q.value(0).toInt();
        }
    });
    return version;
}

bool RecordStore::migrate(RecordContext& context) {
    QSqlDatabase db = context.database();
    int version = 0;
    {
        // Scoped so that the query is finished before a transaction begins on the same connection.
        QSqlQuery q = context.exec(QStringLiteral("PRAGMA user_version"));
        if (!q.next()) {
            qCWarning(lcRecordStore) << "cannot read the schema version of" << db.databaseName();
            return false;
        }
        version = q.value(0).toInt();
    }
    if (version > kSchemaVersion) {
        qCWarning(lcRecordStore) << "the record store" << db.databaseName() << "has schema version" << version
                                 << "from a newer app; this one knows up to" << kSchemaVersion;
        return false;
    }
    for (const Migration& m : kMigrations) {
        if (m.version <= version) {
            continue;
        }
        context.resetBlockState();
        // One transaction per version, with the new user_version inside it: tables and number
        // change together or not at all. If version 3 fails, the file stays a complete version 2
        // and the next setUp resumes from there.
        db.transaction();
        for (const char* statement : m.statements) {
            context.exec(QString::fromLatin1(statement));
        }
        // The version is our own constant: PRAGMA takes no bound values.
        context.exec(QStringLiteral("PRAGMA user_version = %1").arg(m.version));
        if (context.error() || !db.commit()) {
            qCWarning(lcRecordStore) << "migration to version" << m.version
                                     << "failed:" << context.error().value_or(db.lastError().text());
            db.rollback();
            return false;
        }
        version = m.version;
    }
    context.resetBlockState();
    return true;
}

void RecordStore::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

// Takes tasks in the order they were posted. Stopping alone does not end the loop; the queue must
// be empty too.
void RecordStore::writerLoop() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) {
                return;  // stopping, and every queued block has run
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Run without the mutex, so a block may itself call saveAsync or saveBlocking, which lock
        // it, and other threads can go on queueing.
        task();
    }
}

// True only when the commit succeeded and a write touched a row. A block that only reads, or whose
// writes match nothing, commits and returns false with error left as it was.
bool RecordStore::runBlock(const SaveBlock& block, std::optional<QString>* error) {
    RecordContext& context = *m_writeContext;
    context.resetBlockState();
    QSqlDatabase db = context.database();
    if (!db.isOpen() || !db.transaction()) {
        if (error) {
            *error = QStringLiteral("the record store is not open");
        }
        return false;
    }
    block(context);
    if (context.error()) {
        db.rollback();
        if (error) {
            *error = context.error();
        }
        return false;
    }
    if (!db.commit()) {
        // Read before the rollback, which may replace the connection's last error.
        const QString reason = db.lastError().text();
        db.rollback();
        if (error) {
            *error = reason;
        }
        return false;
    }
    return context.changed();
}

RequestHandle RecordStore::saveAsync(QObject* context, SaveBlock block, SaveCompletion completion) {
    const RequestHandle handle = RequestHandle::make(context);
    auto finish = [handle, completion = std::move(completion)](bool saved,
                                                               const std::optional<QString>& error) {
        if (!completion) {
            handle.finish();
            return;
        }
        onMain([handle, completion, saved, error] {
            // Claimed at delivery and not when the block ends, so an abort made while this call is
            // still queued also drops the completion.
            if (handle.claimCompletion()) {
                completion(saved, error);
            }
        });
    };
    if (!isOpen()) {
        finish(false, QStringLiteral("the record store is not open"));
        return handle;
    }
    post([this, block = std::move(block), finish = std::move(finish)] {
        std::optional<QString> error;
        const bool saved = runBlock(block, &error);
        finish(saved, error);
    });
    return handle;
}

bool RecordStore::saveBlocking(SaveBlock block, std::optional<QString>* error) {
    if (!isOpen()) {
        if (error) {
            *error = QStringLiteral("the record store is not open");
        }
        return false;
    }
    // Posting and waiting here would deadlock, as the writer would wait for itself. The result
    // covers the outer block so far, including its earlier writes and errors, and nothing is
    // committed until that block ends.
    if (onWriterThread()) {
        // Called from inside a block: part of that block's transaction.
        block(*m_writeContext);
        if (error) {
            *error = m_writeContext->error();
        }
        return !m_writeContext->error() && m_writeContext->changed();
    }
    auto done = std::make_shared<std::promise<std::pair<bool, std::optional<QString>>>>();
    auto result = done->get_future();
    // The block can be captured by reference because this call does not return before the task has
    // set the result.
    post([this, &block, done] {
        std::optional<QString> blockError;
        const bool saved = runBlock(block, &blockError);
        done->set_value({saved, blockError});
    });
    const auto [saved, blockError] = result.get();
    if (error) {
        *error = blockError;
    }
    return saved;
}

void RecordStore::read(const std::function<void(RecordContext&)>& reader) {
    if (!isOpen()) {
        // The reader is still called, but its queries are inactive and give no rows, so values it
        // sets beforehand stay as they are; schemaVersion gets its 0 this way.
        RecordContext closed{QString()};
        reader(closed);
        return;
    }
    if (onMainThread() && m_main) {
        m_main->resetBlockState();
        reader(*m_main);
        return;
    }
    // A read inside a block sees that block's own uncommitted writes. The state is not reset here:
    // that would erase an earlier error and let a failed block commit.
    if (onWriterThread()) {
        reader(*m_writeContext);
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Queued behind the saves already posted, so it sees their results; a read on the main thread
    // does not wait for them.
    post([this, &reader, done] {
        reader(*m_writeContext);
        done->set_value();
    });
    finished.get();
}
