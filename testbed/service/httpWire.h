#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrlQuery>
#include <optional>

// The test service's HTTP/1.1 codec: one request read from the front of a
// buffer, every length checked, and replies written with Content-Length.
namespace testService {

struct HttpRequest {
    QByteArray method;
    QByteArray target;                     // as sent, path and query
    QString path;                          // percent-decoded path
    QUrlQuery query;                       // the query's pairs
    QByteArray rawQuery;                   // as sent
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct ParseResult {
    enum Status { NeedMore, Complete, Bad } status = NeedMore;
    HttpRequest request;
    qsizetype consumed = 0;  // bytes of the buffer that the request took
    QString error;           // for Bad
};

constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;

ParseResult parseRequest(const QByteArray& buffer);

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

QByteArray writeResponse(int status, const QByteArray& contentType, const QByteArray& body,
                         const HeaderList& extraHeaders = {});
// The status line and headers of a reply whose body of contentLength bytes
// follows; a negative length: a body that the end of the connection ends.
QByteArray writeResponseHead(int status, const QByteArray& contentType, qint64 contentLength,
                             const HeaderList& extraHeaders = {});

// One part of a multipart/form-data body.
struct FormPart {
    QString name;
    std::optional<QString> fileName;  // as written in the header (escapes kept)
    QByteArray contentType;
    QByteArray body;
};

// Splits a multipart/form-data body by the boundary of its Content-Type;
// none when the body is not well formed.
std::optional<QList<FormPart>> parseMultipart(const QByteArray& contentType, const QByteArray& body);

}  // namespace testService
