/*
 * Carries log lines from any thread into encrypted database rows and from there to the server.
 * writeLog() only stamps and queues a line; saveQueued() later takes the whole queue inside a
 * store block, masks and encrypts each line and inserts it. Reading flushes the queue first, so an
 * upload includes what was logged just before it. The upload sends the rows still encrypted and
 * deletes them by id after success. The queue and its posted flag change together under one mutex.
 */
#include "services/logbook/zvMacLogManager.h"

#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/localisation/dqBundle.h"
#include "services/net/networkManager.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QStringList>
#include <cstdio>
#include <utility>

const QString ZVMacLogManager::kUploadPath =
    QStringLiteral("/api/common_bll/v1/external/all_log/action/upload");
const QString ZVMacLogManager::kEncryptionFailed = QString::fromUtf8("加密失败");

namespace {

Q_LOGGING_CATEGORY(lcLogBook, "trimbly.logbook")

const QString kMask = QStringLiteral("******");

// Read from the settings at every call, so lines stored under an earlier key or vector need those
// same values to decrypt.
QByteArray settingBytes(const char* key) {
    return AppSettings::shared().string(QString::fromLatin1(key)).toUtf8();
}

}  // namespace

ZVMacLogManager& ZVMacLogManager::shared() {
    // Never deleted, so the this pointer held by queued save blocks stays valid until the process
    // ends.
    static ZVMacLogManager* manager = new ZVMacLogManager;
    return *manager;
}

QString ZVMacLogManager::typeText(ZVMacLogType type) {
    return type == ZVMacLogType::vpn ? QStringLiteral("vpn") : QStringLiteral("normal");
}

// The server's names for the books differ from typeText(), which names them in the rows and in the
// upload's file name.
QString ZVMacLogManager::uploadTypeName(ZVMacLogType type) {
    return type == ZVMacLogType::vpn ? QStringLiteral("basic") : QStringLiteral("application");
}

QString ZVMacLogManager::logTimeString() {
    return logTimeString(QDateTime::currentDateTime());
}

QString ZVMacLogManager::logTimeString(const QDateTime& time) {
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString ZVMacLogManager::encryptLine(const QString& line) {
    const auto cipher = StringCCO::aes128CbcEncrypt(line.toUtf8(), settingBytes("kLogBookKey"),
                                                    settingBytes("kLogBookIV"), true);
    if (!cipher) {
        // The marker is stored in place of the line, whose text is then not kept in the log book.
        return kEncryptionFailed;
    }
    return QString::fromLatin1(cipher->toHex());
}

std::optional<QString> ZVMacLogManager::decryptLine(const QString& stored) {
    static const QRegularExpression hex(QStringLiteral("^(?:[0-9a-f]{2})+$"));
    // Checked first because QByteArray::fromHex() skips characters that are not hexadecimal
    // instead of failing. This also turns away the encryption failure marker, an empty text and an
    // odd number of digits.
    if (!hex.match(stored).hasMatch()) {
        return std::nullopt;
    }
    const auto plain =
        StringCCO::aes128CbcDecrypt(QByteArray::fromHex(stored.toLatin1()), settingBytes("kLogBookKey"),
                                    settingBytes("kLogBookIV"), true);
    if (!plain) {
        return std::nullopt;
    }
    return QString::fromUtf8(*plain);
}

QString ZVMacLogManager::maskSecrets(const QString& text) {
    // A key whose name holds one of these words is a secret, whatever its prefix
    // ("login_credential", "Login-Credential", "crypto_pwd", "access_token").
    static const QString key =
        QStringLiteral("[A-Za-z0-9_-]*(?:password|passwd|pwd|credential|token|secret)[A-Za-z0-9_-]*");
    // Steps over escaped characters, so a quote written as \" inside the value does not end the
    // match early.
    static const QRegularExpression jsonQuoted(
        QStringLiteral("(\"%1\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\"").arg(key),
        QRegularExpression::CaseInsensitiveOption);
    // For unquoted JSON values: "pwd": 1234 becomes "pwd": ******. Null, objects and arrays are
    // left as they are. The look-ahead also refuses white space, or the pattern could give back a
    // blank and match from there.
    static const QRegularExpression jsonBare(
        QStringLiteral("(\"%1\"\\s*:\\s*)(?![\"\\s{\\[]|null\\b)[^,}\\]\\s]+").arg(key),
        QRegularExpression::CaseInsensitiveOption);
    // The value must close with the same quote sign that opened it, so password='a "b" c' is
    // masked as a whole.
    static const QRegularExpression pairQuoted(
        QStringLiteral("(\\b%1\\s*[=:]\\s*)(\"|')(?:(?!\\2).)*\\2").arg(key),
        QRegularExpression::CaseInsensitiveOption);
    // Stops at white space and separators: token=abc&x=1 becomes token=******&x=1. A value
    // starting with a quote or an asterisk is skipped, which leaves masks already in place alone.
    static const QRegularExpression pairBare(
        QStringLiteral("(\\b%1\\s*[=:]\\s*)(?![\"'\\s*])[^\\s&,;\"'}]+").arg(key),
        QRegularExpression::CaseInsensitiveOption);
    QString masked = text;
    // The captured key, separator and quotes are put back, so the masked text keeps its form and
    // only the value changes.
    masked.replace(jsonQuoted, QStringLiteral("\\1\"") + kMask + QStringLiteral("\""));
    masked.replace(jsonBare, QStringLiteral("\\1") + kMask);
    masked.replace(pairQuoted, QStringLiteral("\\1\\2") + kMask + QStringLiteral("\\2"));
    masked.replace(pairBare, QStringLiteral("\\1") + kMask);
    return masked;
}

void ZVMacLogManager::writeLog(ZVMacLogType type, const QString& message) {
    // The recording switch governs the normal book only; vpn lines pass whatever its state.
    if (type == ZVMacLogType::normal && !recordingLog()) {
        return;
    }
    RecordStore& store = RecordStore::shared();
    if (!store.isOpen()) {
        return;
    }
    // The time is taken here, so a row carries the moment of the call and not that of the later
    // save.
    QueuedLine line{typeText(type), logTimeString(), message};
    bool post = false;
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(std::move(line));
        // Only the writer that finds the flag down posts a save. If three lines arrive before the
        // block runs, the first posts it and the other two just join the queue.
        post = !std::exchange(m_saveQueued, true);
    }
    if (post) {
        store.saveAsync(nullptr, [this](RecordContext& c) { saveQueued(c); });
    }
}

void ZVMacLogManager::saveQueued(RecordContext& context) const {
    std::vector<QueuedLine> batch;
    {
        std::lock_guard lock(m_queueMutex);
        // Taking the lines and lowering the flag must happen under one lock: a line queued
        // afterwards then sees the flag down and posts its own save, so none is stranded. The
        // batch may be empty when flush() has already emptied the queue.
        batch.swap(m_queue);
        m_saveQueued = false;
    }
    // Masking and encryption run after the lock is released, so writers are not held up by them.
    for (const QueuedLine& line : batch) {
        // Gives "[time]-[vpn]:text" before encryption. Time and book are also stored as plain
        // columns, which lets rows be selected by book without decrypting.
        const QString text = QStringLiteral("[") + line.time + QStringLiteral("]-[") + line.book +
                             QStringLiteral("]:") + maskSecrets(line.text);
        context.write(QStringLiteral("INSERT INTO ZVMacLog (logType, logContent, logTime) VALUES (?, ?, ?)"),
                      {line.book, encryptLine(text), line.time});
    }
    if (context.error()) {
        qCWarning(lcLogBook).noquote() << "the log book lost" << batch.size() << "lines:" << *context.error();
    }
}

void ZVMacLogManager::flush() const {
    // Uses the same saveQueued() as the posted blocks, so a block still waiting may later find
    // nothing to do.
    RecordStore::shared().saveBlocking([this](RecordContext& c) { saveQueued(c); });
}

std::optional<QList<ZVMacLogModel>> ZVMacLogManager::readLogs(ZVMacLogType type) const {
    // Must come before the read, or lines still in the queue would be missing from the result.
    flush();
    QList<ZVMacLogModel> rows;
    RecordStore::shared().read([&](RecordContext& c) {
        QSqlQuery q =
            c.exec(QStringLiteral(
                       "SELECT id, logType, logContent, logTime FROM ZVMacLog WHERE logType = ? ORDER BY id"),
                   {typeText(type)});
        while (q.next()) {
            ZVMacLogModel row;
            row.rowId = q.value(0).toLongLong();
            row.logType = q.value(1).toString();
            row.logContent = q.value(2).toString();
            row.logTime = q.value(3).toString();
            rows << row;
        }
    });
    if (rows.isEmpty()) {
        return std::nullopt;
    }
    return rows;
}

void ZVMacLogManager::deleteLogs(ZVMacLogType type, RecordContext& context) {
    // Works in the caller's store block and removes stored rows only; lines still queued are
    // inserted by a later save.
    context.write(QStringLiteral("DELETE FROM ZVMacLog WHERE logType = ?"), {typeText(type)});
}

void ZVMacLogManager::uploadLogs(ZVMacLogType type) {
    uploadLogs(type, [](bool, const QString&) {});
}

void ZVMacLogManager::uploadLogs(ZVMacLogType type, UploadCompletion completion) {
    uploadLogs(type, nullptr, std::move(completion));
}

void ZVMacLogManager::uploadLogs(ZVMacLogType type, QObject* context, UploadCompletion completion) {
    const auto rows = readLogs(type);
    if (!rows) {
        return;
    }
    QStringList lines;
    QList<qint64> ids;
    for (const ZVMacLogModel& row : *rows) {
        // The stored text goes out undecrypted. Hexadecimal holds no line break, so each row stays
        // one line of the file.
        lines << row.logContent;
        ids << row.rowId;
    }
    uploadLogFile(type, lines.join(QLatin1Char('\n')).toUtf8(), std::move(completion), ids, context);
}

void ZVMacLogManager::uploadLogFile(ZVMacLogType type, const QByteArray& data, UploadCompletion completion,
                                    const QList<qint64>& sentRows, QObject* context) {
    const auto& member = ZVUserManager::shared().userInfo();
    const bool signedIn = ZVUserManager::shared().isSignedIn();
    // The member is dereferenced only while signed in; otherwise both name parts stay empty.
    const QString memberName = signedIn ? member->member_name : QString();
    const QString uid = signedIn ? member->uid : QString();

    HttpHeaders headers;
    headers.insert(QStringLiteral("User-Agent"), CommonTool::userAgentString());
    if (signedIn) {
        headers.insert(QStringLiteral("Login-Credential"), member->login_credential);
    }
    MultipartForm form;
    form.fields << qMakePair(QStringLiteral("log_type"), uploadTypeName(type));
    form.fileField = QStringLiteral("file");
    // A member "ann" with uid 42 gives "ann_42_<time>_vpn.log"; signed out, the name starts with
    // two underscores.
    form.fileName = memberName + "_" + uid + "_" + logTimeString() + "_" + typeText(type) + ".log";
    form.mimeType = QStringLiteral("text/plain");
    form.fileData = data;

    NetworkManager::shared().uploadMultipart(
        context, CommonTool::apiBaseAddress() + kUploadPath, form, headers,
        [completion = std::move(completion), sentRows](bool ok, int, const QByteArray&) {
            if (!ok) {
                // The completion may be an empty function, which must not be called.
                if (completion) {
                    completion(false, DQBundle::text(QStringLiteral("trq_logUpload_log_uploadFail")));
                }
                return;
            }
            if (completion) {
                completion(true, DQBundle::text(QStringLiteral("trq_logUpload_log_uploadSuccess")));
            }
            // A file sent without row ids leaves the log book untouched.
            if (sentRows.isEmpty()) {
                return;
            }
            // Queued after the completion has been called, so the rows may still be there while it
            // runs. Deleting by id spares lines added since the upload read the book.
            RecordStore::shared().saveAsync(nullptr, [sentRows](RecordContext& c) {
                for (qint64 row : sentRows) {
                    c.write(QStringLiteral("DELETE FROM ZVMacLog WHERE id = ?"), {row});
                }
            });
        },
        [](qint64, qint64) { std::fputs("progress in...\n", stdout); });
}
