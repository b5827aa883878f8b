#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "services/net/requestHandle.h"

// One connection's view of the record store: the main thread's default
// context for reads, or the writer's context inside a save block. Every
// statement binds its values; none is built from them.
class RecordContext {
  public:
    explicit RecordContext(const QString& connectionName);

    // Runs one statement with its values bound in order; on failure the
    // error is kept (the save block then rolls back) and the query is inactive.
    QSqlQuery exec(const QString& sql, std::initializer_list<QVariant> values = {});
    // A write: like exec, and marks the block as having changed something
    // when a row was touched.
    QSqlQuery write(const QString& sql, std::initializer_list<QVariant> values = {});

    const std::optional<QString>& error() const { return m_error; }
    bool changed() const { return m_changed; }
    void resetBlockState();
    QSqlDatabase database() const;

  private:
    QString m_connection;
    std::optional<QString> m_error;
    bool m_changed = false;
};

// The app's local database: one SQLite file through QtSql, with numbered
// schema versions (PRAGMA user_version) migrated forward at set-up. Reads use
// the main thread's default context; every write runs in a save block on the
// one writer thread, in a transaction, so blocks never interleave: a block
// that reads the largest sort index sees every block saved before it.
// Asynchronous blocks call their completion on the main thread after the
// commit, unless the caller's context object is gone or the returned handle
// was aborted; blocking ones return after it.
class RecordStore {
  public:
    static constexpr int kSchemaVersion = 3;

    using SaveBlock = std::function<void(RecordContext&)>;
    // saved is false when nothing changed or the save failed (then error says why).
    using SaveCompletion = std::function<void(bool saved, const std::optional<QString>& error)>;

    static RecordStore& shared();
    ~RecordStore();

    // Opens (creating and migrating) the store at path; false, with the
    // reason logged, when it cannot be opened or was written by a newer app.
    bool setUp(const QString& path);
    // Waits for the queued blocks, then closes every connection.
    void tearDown();
    bool isOpen() const;
    QString path() const;
    // The file's schema version (0 when closed).
    int schemaVersion();

    // context: the completion is dropped when it dies (none: never). The
    // block itself always runs: aborting drops the completion only.
    RequestHandle saveAsync(QObject* context, SaveBlock block, SaveCompletion completion = {});
    bool saveBlocking(SaveBlock block, std::optional<QString>* error = nullptr);

    // A read: in the default context on the main thread; from any other
    // thread it runs, waiting, in the writer's context.
    void read(const std::function<void(RecordContext&)>& reader);

    // The default path: the user's data folder, unless the setting
    // "kRecordStorePath" names another file.
    static QString defaultPath();

  private:
    RecordStore() = default;
    bool migrate(RecordContext& context);
    bool runBlock(const SaveBlock& block, std::optional<QString>* error);
    void post(std::function<void()> task);
    void writerLoop();
    bool onWriterThread() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_writer;
    std::thread::id m_writerId;
    QString m_path;
    bool m_open = false;
    std::unique_ptr<RecordContext> m_main;
    std::unique_ptr<RecordContext> m_writeContext;
    int m_generation = 0;
};
