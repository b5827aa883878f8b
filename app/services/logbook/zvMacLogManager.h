#pragma once

#include "services/store/recordStore.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QObject;

// The two log books: the vpn book (the daemon's lines and the acceleration's
// states, always written) and the normal book (the app's own lines, written
// only while recording is on).
enum class ZVMacLogType { vpn, normal };

// One stored line read back.
class ZVMacLogModel {
  public:
    QString logType;
    QString logContent;
    QString logTime;
    // The row, so that an upload removes exactly the lines it sent.
    qint64 rowId = 0;
};

// Writes, reads, deletes and uploads the log books. Each line is masked
// (passwords, credentials and tokens), then stored AES-128-CBC encrypted as
// lower-case hexadecimal in the record store's ZVMacLog rows. The key and
// vector are the settings "kLogBookKey" and "kLogBookIV" (16 characters each).
//
// A writer never waits for the database: its line joins a queue that the
// record store's writer thread empties, masked, encrypted and in order, in
// one transaction per batch. A read first saves everything queued before it,
// and the store's tear-down saves what is still queued.
class ZVMacLogManager {
  public:
    using UploadCompletion = std::function<void(bool success, const QString& message)>;

    static ZVMacLogManager& shared();

    // Lines of the normal book are stored only while true; false at launch.
    bool recordingLog() const { return m_recordingLog.load(); }
    void setRecordingLog(bool on) { m_recordingLog.store(on); }

    // Queues one line for the store; returns at once. Any thread. Nothing is
    // kept while the record store is closed.
    void writeLog(ZVMacLogType type, const QString& message);
    // Saves every line queued so far; returns after the commit.
    void flush() const;
    // The book's rows in the order written; none when the book is empty.
    std::optional<QList<ZVMacLogModel>> readLogs(ZVMacLogType type) const;
    static void deleteLogs(ZVMacLogType type, RecordContext& context);

    // Uploads the book (nothing, and no completion, when it is empty). On
    // success only the rows that were sent are deleted: lines written while
    // the upload ran stay for the next one.
    void uploadLogs(ZVMacLogType type);
    void uploadLogs(ZVMacLogType type, UploadCompletion completion);
    // context: the completion is dropped when it dies (none: never).
    void uploadLogs(ZVMacLogType type, QObject* context, UploadCompletion completion);
    // Sends the file; on success deletes the given rows (none: nothing).
    void uploadLogFile(ZVMacLogType type, const QByteArray& data, UploadCompletion completion,
                       const QList<qint64>& sentRows = {}, QObject* context = nullptr);

    // "yyyy-MM-dd HH:mm:ss" in local time: the calendar year and a 24-hour clock.
    static QString logTimeString();
    static QString logTimeString(const QDateTime& time);

    static QString typeText(ZVMacLogType type);
    // "basic" for the vpn book, "application" for the normal book.
    static QString uploadTypeName(ZVMacLogType type);
    // The stored form of a line: hexadecimal ciphertext, or "加密失败" when it
    // cannot be encrypted (a key or vector that is not 16 bytes).
    static QString encryptLine(const QString& line);
    // The line back from its stored form; none when it does not decrypt.
    static std::optional<QString> decryptLine(const QString& stored);
    // Replaces the values of passwords, credentials and tokens in free text
    // ("key": "value", key=value, key: value) with a mask.
    static QString maskSecrets(const QString& text);

    static const QString kUploadPath;
    static const QString kEncryptionFailed;

  private:
    struct QueuedLine {
        QString book;
        QString time;
        QString text;  // before masking and encryption, which the writer does
    };
    ZVMacLogManager() = default;
    // Inside a save block: stores and clears the queue.
    void saveQueued(RecordContext& context) const;

    std::atomic<bool> m_recordingLog{false};
    mutable std::mutex m_queueMutex;
    mutable std::vector<QueuedLine> m_queue;
    mutable bool m_saveQueued = false;  // a block that will empty the queue is waiting on the writer
};
