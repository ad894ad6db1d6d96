// Time from a credential request sent by a REQ peer to the credential window shown (the
// window's Show event), repeated prompts through the real listener and window, against the
// bare show() of an equal, already built window in the same process. Prints both and the
// ratio. The keychain is in memory: its cost is not what is measured here.
#include "CredentialWindowController.h"
#include "MemoryPasswordStore.h"
#include "RatioReporter.h"
#include "VDBackendListener.h"
#include "ui_CredentialWindowController.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;
using namespace vorda::agent;

// Brings listener work onto the GUI thread: a posted task runs when that thread next processes
// events, so the waiting loops below must pump events or no window would appear.
class QtQueue : public MainQueue
{
public:
    void dispatchAsync(std::function<void()> task) override
    {
        // The application object is the context, so the task runs in its thread whichever thread
        // posts it; a queued call also wakes a processEvents() that is waiting.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    }
};

/// Notes the time of a widget's Show event.
class ShowWatch : public QObject
{
public:
    // An event filter sees the event before the widget does, so the time excludes the window's own
    // handling of it. Returning false lets the event go on to the window.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            shownAt = Clock::now();
            shown = true;
        }
        return false;
    }
    Clock::time_point shownAt;
    bool shown = false;
};

// Returns at once if the Show event has already come. The caller must clear `shown` before
// triggering the window.
void waitShown(const ShowWatch& watch)
{
    while (!watch.shown) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void BM_RequestToWindowShown(benchmark::State& state)
{
    // mkdtemp replaces the X's in place, so `dir` holds the real folder name afterwards.
    std::string dir = std::filesystem::temp_directory_path() / "vorda-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    QtQueue queue;
    NotificationCenter center;
    MemoryPasswordStore store;
    store.addItem({kPasswordService, std::string("alice"), "secret"});
    // Set by the factory below, which hands ownership to the listener; this pointer only observes
    // and is invalid once the listener is gone.
    CredentialWindowController* controller = nullptr;
    ListenerSettings settings;
    settings.socketDir = dir;
    settings.lockDir = dir;
    settings.extraUsers = {};
    settings.requestPace = std::chrono::milliseconds(0);
    settings.localeIdentifier = [] { return std::string("en_GB"); };
    auto listener = std::make_unique<VDBackendListener>(
        settings, queue, center,
        [&] {
            auto c = std::make_unique<CredentialWindowController>(center, store);
            controller = c.get();
            return c;
        },
        [](const std::string&) {});
    if (!listener->bind().ok()) {
        state.SkipWithError("bind failed");
        return;
    }
    listener->run();
    zmq::context_t context;
    zmq::socket_t peer(context, zmq::socket_type::req);
    peer.set(zmq::sockopt::linger, 0);
    peer.connect(listener->endpoint());
    const std::string request = R"({"messageType":"LoginAndPassword","jobId":"1"})";
    zmq::message_t reply;

    // The first prompt builds the window; the measured ones reuse it.
    peer.send(zmq::buffer(request));
    // The pointer stays null until the factory has run on this thread, hence the test before
    // window().
    while (!controller || !controller->window()->isVisible()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Cancelling ends the prompt so that its reply can be read; a REQ socket refuses a second send
    // until the reply to the first is in.
    controller->cancelPrint();
    (void)peer.recv(reply);
    ShowWatch watch;
    controller->window()->installEventFilter(&watch);

    for (auto _ : state) {
        // Left true from the previous round, the flag would end the wait at once, with a `shownAt`
        // older than `sent` and so a negative time.
        watch.shown = false;
        const auto sent = Clock::now();
        peer.send(zmq::buffer(request));
        waitShown(watch);
        // Only this span counts, in seconds; the cancel and the reply that follow are not
        // measured.
        state.SetIterationTime(std::chrono::duration<double>(watch.shownAt - sent).count());
        QCoreApplication::processEvents(); // the password step
        controller->cancelPrint();
        (void)peer.recv(reply);
    }
    controller->window()->removeEventFilter(&watch);
    listener.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RequestToWindowShown)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareShowOfEqualWindow(benchmark::State& state)
{
    QDialog window;
    Ui::CredentialWindowController ui;
    ui.setupUi(&window);
    // One show and hide beforehand creates the native window, so the loop measures only showing it
    // again.
    window.show();
    window.hide();
    ShowWatch watch;
    window.installEventFilter(&watch);
    for (auto _ : state) {
        watch.shown = false;
        const auto start = Clock::now();
        window.show();
        // show() delivers the Show event before it returns, so raising and activating fall outside
        // the measured span.
        window.raise();
        window.activateWindow();
        waitShown(watch);
        state.SetIterationTime(std::chrono::duration<double>(watch.shownAt - start).count());
        // Showing a visible window sends no new Show event, so it must be hidden before the next
        // round.
        window.hide();
    }
}
BENCHMARK(BM_BareShowOfEqualWindow)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        // Must precede the QApplication, which picks its platform when constructed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The offscreen platform warns about every raise().
    qputenv("QT_LOGGING_RULES", "*.warning=false");
    QApplication app(argc, argv);
    vorda::bench::RatioReporter reporter;
    if (!vorda::bench::runBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    const double ours = reporter.timeOf("BM_RequestToWindowShown");
    const double bare = reporter.timeOf("BM_BareShowOfEqualWindow");
    // Without a positive time for both no ratio is printed, which also rules out a division by
    // zero; the exit status is still 0.
    if (ours > 0 && bare > 0) {
        std::printf("request to window shown: %.1f us, bare show: %.1f us, ratio: %.2f\n", ours,
                    bare, ours / bare);
    }
    return 0;
}
