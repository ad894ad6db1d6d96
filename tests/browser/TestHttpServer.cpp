/*
 * Answers HTTP requests on a loopback port from a table of routes and records each request for
 * later counting. Bytes gather per connection until head and body are complete; then the request
 * is recorded, the reply written and the connection closed. This runs from socket signals, so an
 * event loop has to be running.
 */
#include "TestHttpServer.h"

#include <QTcpSocket>

namespace vorda::browser::test {

TestHttpServer::TestHttpServer()
{
    // Port 0 lets the system choose a free port, which url() reads back, so servers running side
    // by side do not collide.
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        qFatal("test server: cannot listen on 127.0.0.1");
    }
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QUrl TestHttpServer::url(const QString& path) const
{
    // The path follows the port directly, so it has to start with "/". It is filled in last, which
    // keeps escapes such as %20 in it from being taken for place markers.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

// Compares the path with its query, so "/a?x=1" is not counted as "/a".
int TestHttpServer::count(const QByteArray& method, const QByteArray& path) const
{
    int n = 0;
    for (const auto& r : m_requests) {
        n += (r.method == method && r.path == path) ? 1 : 0;
    }
    return n;
}

void TestHttpServer::serve(QTcpSocket* socket)
{
    // Wait until the head and the announced body are all there.
    QByteArray buffered = socket->property("buffered").toByteArray() + socket->readAll();
    // One request may arrive in several pieces, so the bytes so far are kept on the socket until
    // the next readyRead.
    socket->setProperty("buffered", buffered);
    const qsizetype headEnd = buffered.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return;
    }
    const QList<QByteArray> lines = buffered.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    qsizetype contentLength = 0;
    for (const auto& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
            contentLength = line.mid(colon + 1).trimmed().toLongLong();
        }
    }
    // The 4 is the blank-line separator: a head of 60 bytes announcing 5 body bytes needs 69.
    if (buffered.size() < headEnd + 4 + contentLength) {
        return;
    }
    SeenRequest seen{requestLine.value(0), requestLine.value(1),
                     buffered.mid(headEnd + 4, contentLength)};
    socket->setProperty("buffered", buffered.mid(headEnd + 4 + contentLength));
    m_requests.append(seen);

    Response response;
    const QByteArray routeKey =
        seen.path.left(seen.path.indexOf('?') < 0 ? seen.path.size() : seen.path.indexOf('?'));
    if (m_routes.contains(routeKey)) {
        response = m_routes.value(routeKey);
    } else {
        response.status = 404;
        response.body = "<html><head><title>Not found</title></head></html>";
    }
    QByteArray reason = response.status == 200   ? "OK"
                        : response.status == 302 ? "Found"
                                                 : "Not Found";
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reason + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    if (!response.location.isEmpty()) {
        out += "Location: " + response.location + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + response.body;
    socket->write(out);
    // Qt sends the pending bytes before it closes the connection.
    socket->disconnectFromHost();
}

} // namespace vorda::browser::test
