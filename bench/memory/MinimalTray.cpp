// The baselines of the idle-memory benchmark: a Qt program with one tray icon and nothing
// else, and with `--serve PATH` the same program also answering a ZeroMQ REP endpoint at
// ipc://PATH (echo), which is the least a program that serves an agent's endpoint loads.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <zmq.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

/// Answers every request on `socket` with its own bytes, whenever libzmq's descriptor wakes.
void drain(void* socket)
{
    for (;;) {
        int events = 0;
        size_t size = sizeof(events);
        if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) != 0 || !(events & ZMQ_POLLIN)) {
            return;
        }
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket, ZMQ_DONTWAIT) >= 0) {
            zmq_msg_send(&message, socket, ZMQ_DONTWAIT);
        }
        zmq_msg_close(&message);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();

    void* context = nullptr;
    void* socket = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        context = zmq_ctx_new();
        socket = context ? zmq_socket(context, ZMQ_REP) : nullptr;
        if (!socket || zmq_bind(socket, (std::string("ipc://") + argv[2]).c_str()) != 0) {
            return 1;
        }
        int fd = -1;
        size_t size = sizeof(fd);
        zmq_getsockopt(socket, ZMQ_FD, &fd, &size);
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [socket] { drain(socket); });
    }
    const int status = app.exec();
    if (socket) {
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    return status;
}
