#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace vorda::browser::test {

/// One request as the server saw it.
struct SeenRequest
{
    QByteArray method;
    QByteArray path; ///< with the query
    QByteArray body;
};

/// A canned answer.
struct Response
{
    int status = 200;
    QByteArray contentType = "text/html; charset=utf-8";
    QByteArray body;
    QByteArray location; ///< for redirects
};

/// A small HTTP/1.1 server on 127.0.0.1 (a free port) for the web engine in tests: answers
/// GET and POST from a table of paths, 404 otherwise, and records every request.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    TestHttpServer();

    void route(const QByteArray& path, Response response) { m_routes[path] = std::move(response); }
    QUrl url(const QString& path) const;
    const QList<SeenRequest>& requests() const { return m_requests; }
    int count(const QByteArray& method, const QByteArray& path) const;

private:
    void serve(QTcpSocket* socket);

    QTcpServer m_server;
    QMap<QByteArray, Response> m_routes;
    QList<SeenRequest> m_requests;
};

} // namespace vorda::browser::test
