// The game store with 1,000 games from the test service on loopback: the
// grid is scrolled through every page (the next page asked for at the
// bottom, as the user does) and every scroll step is painted; then 20
// keystrokes of search-as-you-type.
//   app_catalogue_scroll_bench [games, default 1000]
// Prints the frame time (median, p99, worst) of the scroll, the app's
// resident memory at the end (target: at most 150 MB), and the requests sent
// and replies applied of the typing.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include "Common/animationClock.h"
#include "Common/appStyle.h"
#include "Common/gameImageLoader.h"
#include "Common/kwToastView.h"
#include "Main/GameList/gameGridView.h"
#include "Main/GameStore/zvAllGameRootViewController.h"
#include "services/catalogue/gameStoreFeed.h"
#include "services/common/appSettings.h"
#include "services/net/networkManager.h"
#include "testbed/service/testService.h"

namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

long residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QTemporaryDir scratch;
    qputenv("XDG_CACHE_HOME", scratch.filePath("cache").toUtf8());
    QApplication app(argc, argv);
    trimbly::AppStyle::apply(app);
    const int games = argc > 1 ? std::max(20, atoi(argv[1])) : 1000;

    testService::Service service;
    if (!service.start(scratch.filePath("certs"))) {
        fprintf(stderr, "test service: %s\n", qPrintable(service.errorText()));
        return 1;
    }
    service.setCatalogueSize(games);
    service.writeAppSettings(scratch.filePath("Trimbly.ini"));
    AppSettings::shared().reopen(scratch.filePath("Trimbly.ini"));

    // The app's kit: its clock, its picture loader (through the one HTTP
    // client, with a disk cache of the run's own) and its toasts.
    trimbly::AnimationClock clock;
    trimbly::GameImageLoader pictures(NetworkManager::shared(), scratch.filePath("pictures"));
    trimbly::Toasts toasts(clock);
    CatalogueActions actions;
    actions.kit = trimbly::UiKit{&clock, &pictures, &toasts};
    ZVAllGameRootViewController page{actions};
    page.resize(1000, 680);
    page.show();
    GameGridView* grid = page.collectionView();
    if (!waitFor([&] { return grid->model()->rowCount() >= 20 && !page.feed()->isLoading(); })) {
        fprintf(stderr, "no first page\n");
        return 1;
    }
    std::vector<double> frames;
    QElapsedTimer whole;
    whole.start();
    QScrollBar* bar = grid->verticalScrollBar();
    while (true) {
        // One wheel notch at a time to the bottom, each step painted.
        while (bar->value() < bar->maximum()) {
            QElapsedTimer frame;
            frame.start();
            bar->setValue(bar->value() + 120);
            grid->viewport()->repaint();
            QCoreApplication::processEvents();
            frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
        }
        if (!page.feed()->canLoadMore()) {
            break;
        }
        const int before = grid->model()->rowCount();
        page.checkLoadMore();
        if (!waitFor([&] { return !page.feed()->isLoading(); })) {
            fprintf(stderr, "a page did not come\n");
            return 1;
        }
        if (grid->model()->rowCount() == before) {
            break;
        }
    }
    const long rss = residentKiB();
    printf(
        "store scroll: %d games in %lld ms, %zu frames, frame time median %.2f ms, p99 %.2f ms, worst %.2f "
        "ms\n",
        grid->model()->rowCount(), static_cast<long long>(whole.elapsed()), frames.size(),
        percentile(frames, 0.5), percentile(frames, 0.99), percentile(frames, 1.0));
    printf("resident memory at the end: %.1f MB (target at most 150 MB)\n",
           static_cast<double>(rss) / 1024.0);

    // Search as you type: every keystroke searches the text so far; each new
    // search drops the one before, so only the last reply is applied.
    SearchFeed search;
    // 18 letters, a typo taken back and typed again: 20 keystrokes.
    const QString typed = QStringLiteral("Crystal Kingdoms 3");
    QStringList keystrokes;
    for (int i = 1; i <= typed.size(); ++i) {
        keystrokes.append(typed.left(i));
    }
    keystrokes.append(typed.left(typed.size() - 1));
    keystrokes.append(typed);
    for (const QString& text : keystrokes) {
        search.search(text);
        QElapsedTimer gap;
        gap.start();
        while (gap.elapsed() < 40) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    waitFor([&] { return !search.isLoading(); });
    printf("search as you type: 20 keystrokes, %d requests sent, %d replies applied, %d games shown\n",
           search.requestsSent(), search.repliesApplied(), search.model()->rowCount());
    return 0;
}
