/*
 * Keeps string secrets in the platform's secret service and falls back to a map in this process
 * when a write cannot reach it. Each call builds a QtKeychain job on its own stack, runs it to an
 * end through one shared helper, and then sorts the result into "answered" or "service missing".
 * The map takes precedence on reads, so writes and removals have to keep it in step with the
 * service. The mutex guards the map and the flag, and is not held while a job runs.
 */
#include "services/account/secretStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

namespace {
Q_LOGGING_CATEGORY(lcSecrets, "trimbly.secrets")

// A secret service that does not answer within this time counts as missing.
constexpr int kJobTimeoutMs = 15000;

// Runs one job to its end on a local event loop; false when it timed out.
bool runJob(QKeychain::Job& job) {
    // The job is a local of the caller, so QtKeychain must not delete it when it finishes.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kJobTimeoutMs, &loop, &QEventLoop::quit);
    job.start();
    // quit() has no effect on a loop that is not running yet, so a job that finished inside
    // start() would otherwise wait here for the full 15 s.
    if (!finished) {
        loop.exec();
    }
    return finished;
}

// EntryNotFound is an answer: the service is there and merely holds nothing under the key. Other
// errors count as missing, and so does a timeout, where the job's error is not looked at.
bool serviceMissing(const QKeychain::Job& job, bool finished) {
    if (!finished) {
        return true;
    }
    switch (job.error()) {
        case QKeychain::NoError:
        case QKeychain::EntryNotFound:
            return false;
        default:
            return true;
    }
}
}  // namespace

SecretStore& SecretStore::shared() {
    static SecretStore instance;
    return instance;
}

QString SecretStore::serviceName() {
    return QStringLiteral("com.vorel.Pondrake.Trimbly");
}

bool SecretStore::memoryOnly() const {
    QMutexLocker lock(&m_mutex);
    return m_memoryOnly;
}

void SecretStore::noteMemoryOnly(const QString& key, const QString& why) {
    QMutexLocker lock(&m_mutex);
    m_memoryOnly = true;
    // The value itself is never logged.
    qCWarning(lcSecrets).noquote() << "no secret service (" + why + "): keeping" << key << "in memory only";
}

std::optional<QString> SecretStore::read(const QString& key) {
    {
        QMutexLocker lock(&m_mutex);
        // A value is in memory because its last write did not reach the service, so it is newer
        // than what the service may still hold.
        if (m_memory.contains(key)) {
            return m_memory.value(key);
        }
    }
    QKeychain::ReadPasswordJob job(serviceName());
    job.setKey(key);
    const bool finished = runJob(job);
    if (serviceMissing(job, finished)) {
        qCWarning(lcSecrets).noquote()
            << "secret" << key
            << "could not be read:" << (finished ? job.errorString() : QStringLiteral("no answer"));
        return std::nullopt;
    }
    if (job.error() == QKeychain::EntryNotFound) {
        return std::nullopt;
    }
    return job.textData();
}

bool SecretStore::write(const QString& key, const QString& value) {
    QKeychain::WritePasswordJob job(serviceName());
    job.setKey(key);
    job.setTextData(value);
    const bool finished = runJob(job);
    if (serviceMissing(job, finished)) {
        // Must come before the lock below: noteMemoryOnly takes the same mutex, which is not
        // recursive.
        noteMemoryOnly(key, finished ? job.errorString() : QStringLiteral("no answer"));
        QMutexLocker lock(&m_mutex);
        m_memory.insert(key, value);
        return false;
    }
    QMutexLocker lock(&m_mutex);
    // Drops the copy of an earlier failed write. If "a" went to memory and "b" now reached the
    // service, read() would otherwise go on returning "a".
    m_memory.remove(key);
    return true;
}

void SecretStore::remove(const QString& key) {
    {
        QMutexLocker lock(&m_mutex);
        m_memory.remove(key);
    }
    QKeychain::DeletePasswordJob job(serviceName());
    job.setKey(key);
    const bool finished = runJob(job);
    if (serviceMissing(job, finished)) {
        qCWarning(lcSecrets).noquote() << "secret" << key << "could not be removed from the secret service:"
                                       << (finished ? job.errorString() : QStringLiteral("no answer"));
    }
}
