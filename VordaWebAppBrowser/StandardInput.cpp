/*
 * Collects bytes from a descriptor up to a newline or the end of input, under one deadline for the
 * whole line. Each round waits in poll before it reads. The finished line loses a trailing
 * carriage return and is then decoded as UTF-8.
 */
#include "StandardInput.h"

#include <QByteArray>
#include <QStringDecoder>

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace vorda::browser {

std::optional<QString> readLine(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    QByteArray line;
    char buffer[512];
    for (;;) {
        // Recomputed each round, so a writer sending single bytes cannot stretch the total wait;
        // less than a millisecond left counts as none.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (readable.revents & POLLNVAL)) {
            return std::nullopt;
        }
        // Read only what is there, so a line end is never read past.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        const qsizetype end = QByteArrayView(buffer, n).indexOf('\n');
        line.append(buffer, end >= 0 ? end : n);
        if (static_cast<std::size_t>(line.size()) > maxBytes) {
            return std::nullopt;
        }
        // Zero bytes read means end of input: an unfinished last line is accepted, and empty input
        // gives an empty string, not nullopt.
        if (end >= 0 || n == 0) {
            break;
        }
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(line);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace vorda::browser
