#include "services/secrets/secretStore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <memory>

namespace {
Q_LOGGING_CATEGORY(lcSecrets, "trimbly.secrets")

// How a job ended, as the callers need it.
struct Outcome {
    bool answered = false;  // false: no answer within the time-out
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString text;

    bool serviceMissing() const {
        return !answered || (error != QKeychain::NoError && error != QKeychain::EntryNotFound);
    }
    QString why() const { return answered ? errorText : QStringLiteral("no answer"); }
};

// Starts the job and calls done exactly once: when the job finishes or when
// the time-out passes, whichever is first. A job that never finishes is left
// alone (deleting it would leave the keyring's late callback a dangling
// pointer); it deletes itself should it finish after all.
void runJob(QKeychain::Job* job, int timeoutMs, std::function<void(const Outcome&)> done) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    auto settled = std::make_shared<bool>(false);
    auto finish = std::make_shared<std::function<void(const Outcome&)>>(std::move(done));
    QObject::connect(job, &QKeychain::Job::finished, job, [job, settled, finish] {
        if (*settled) {
            return;
        }
        *settled = true;
        Outcome outcome;
        outcome.answered = true;
        outcome.error = job->error();
        outcome.errorText = job->errorString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) {
            outcome.text = read->textData();
        }
        (*finish)(outcome);
    });
    QTimer::singleShot(timeoutMs, &SecretStore::shared(), [settled, finish] {
        if (*settled) {
            return;
        }
        *settled = true;
        (*finish)(Outcome{});
    });
    job->start();
}
}  // namespace

SecretStore& SecretStore::shared() {
    // Lives until the app quits, on the main thread, where its jobs run.
    static SecretStore* instance = [] {
        auto* store = new SecretStore();
        if (const QCoreApplication* app = QCoreApplication::instance()) {
            store->moveToThread(app->thread());
        }
        return store;
    }();
    return *instance;
}

QString SecretStore::serviceName() {
    return QStringLiteral("com.vorel.Pondrake.Trimbly");
}

void SecretStore::noteMemoryOnly(const QString& key, const QString& why) {
    m_memoryOnly = true;
    // The value itself is never logged.
    qCWarning(lcSecrets).noquote() << "no secret service (" + why + "): keeping" << key << "in memory only";
}

void SecretStore::read(const QString& key, const QObject* context, ReadDone done) {
    QPointer<const QObject> guard(context);
    auto deliver = [guard, hadContext = context != nullptr, done](const std::optional<QString>& value) {
        if (done && (!hadContext || guard)) {
            done(value);
        }
    };
    if (m_memory.contains(key)) {
        // Queued, so that every answer arrives after the call returned.
        QMetaObject::invokeMethod(
            this, [deliver, value = m_memory.value(key)] { deliver(value); }, Qt::QueuedConnection);
        return;
    }
    auto* job = new QKeychain::ReadPasswordJob(serviceName(), this);
    job->setKey(key);
    runJob(job, m_jobTimeoutMs, [this, key, deliver](const Outcome& outcome) {
        if (m_memory.contains(key)) {
            deliver(m_memory.value(key));  // written while the read was out
            return;
        }
        if (outcome.serviceMissing()) {
            qCWarning(lcSecrets).noquote() << "secret" << key << "could not be read:" << outcome.why();
            deliver(std::nullopt);
            return;
        }
        if (outcome.error == QKeychain::EntryNotFound) {
            deliver(std::nullopt);
            return;
        }
        deliver(outcome.text);
    });
}

void SecretStore::write(const QString& key, const QString& value, const QObject* context, WriteDone done) {
    QPointer<const QObject> guard(context);
    auto* job = new QKeychain::WritePasswordJob(serviceName(), this);
    job->setKey(key);
    job->setTextData(value);
    runJob(job, m_jobTimeoutMs,
           [this, key, value, guard, hadContext = context != nullptr, done](const Outcome& outcome) {
               const bool stored = !outcome.serviceMissing();
               if (stored) {
                   m_memory.remove(key);
               } else {
                   noteMemoryOnly(key, outcome.why());
                   m_memory.insert(key, value);
               }
               if (done && (!hadContext || guard)) {
                   done(stored);
               }
           });
}

void SecretStore::remove(const QString& key, const QObject* context, std::function<void()> done) {
    m_memory.remove(key);
    QPointer<const QObject> guard(context);
    auto* job = new QKeychain::DeletePasswordJob(serviceName(), this);
    job->setKey(key);
    runJob(job, m_jobTimeoutMs,
           [this, key, guard, hadContext = context != nullptr, done](const Outcome& outcome) {
               // A write started before this removal may have fallen back to memory meanwhile.
               m_memory.remove(key);
               if (outcome.serviceMissing()) {
                   qCWarning(lcSecrets).noquote()
                       << "secret" << key << "could not be removed from the secret service:" << outcome.why();
               }
               if (done && (!hadContext || guard)) {
                   done();
               }
           });
}
