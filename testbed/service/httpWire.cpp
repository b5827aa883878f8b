/*
 * Turns bytes into requests and replies into bytes, without keeping any state between calls.
 * parseRequest() looks at the buffer from its start each time and answers NeedMore until a whole
 * request is there; the caller then uses consumed to find where the next one begins.
 * parseMultipart() is a separate step for a body already complete, and needs the request's
 * Content-Type for the boundary. Both parsers stop at the first malformed piece and do not try to
 * repair it.
 */
#include "testbed/service/httpWire.h"

#include <QUrl>

namespace testService {
namespace {
const QByteArray kCrlf = "\r\n";

QByteArray reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

// A value of a header parameter such as boundary=... (quoted or not).
QByteArray headerParameter(const QByteArray& value, const QByteArray& name) {
    // The name to look for must be given in lower case, since only the name found in the header is
    // lowered. Pieces without "=", such as "form-data", are passed over.
    for (QByteArray piece : value.split(';')) {
        piece = piece.trimmed();
        const int eq = piece.indexOf('=');
        if (eq <= 0 || piece.left(eq).trimmed().toLower() != name) {
            continue;
        }
        QByteArray v = piece.mid(eq + 1).trimmed();
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) {
            v = v.mid(1, v.size() - 2);
        }
        return v;
    }
    return {};
}
}  // namespace

ParseResult parseRequest(const QByteArray& buffer) {
    ParseResult result;
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // Without this limit, a header that never ends would keep the caller collecting bytes for
        // ever. Below it the status stays NeedMore.
        if (buffer.size() > kMaxHeaderBytes) {
            result.status = ParseResult::Bad;
            result.error = QStringLiteral("header too long");
        }
        return result;
    }
    if (headerEnd > kMaxHeaderBytes) {
        result.status = ParseResult::Bad;
        result.error = QStringLiteral("header too long");
        return result;
    }
    // Splitting at the line feed leaves a carriage return at the end of each line, which trimmed()
    // removes.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // Exactly three parts: a doubled space makes an empty fourth one and is refused. HTTP/1.0
    // passes as well as HTTP/1.1.
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
        result.status = ParseResult::Bad;
        result.error = QStringLiteral("bad request line");
        return result;
    }
    HttpRequest& request = result.request;
    request.method = requestLine[0];
    request.target = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        // Refuses a line without a colon and also one with nothing before it.
        if (colon <= 0) {
            result.status = ParseResult::Bad;
            result.error = QStringLiteral("bad header line");
            return result;
        }
        // Names are lowered here because header() looks them up in lower case. A repeated name
        // keeps its last value.
        request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    // The body is measured by Content-Length alone, so a chunked body would be taken for the start
    // of the next request.
    if (!request.header("transfer-encoding").isEmpty()) {
        result.status = ParseResult::Bad;
        result.error = QStringLiteral("transfer-encoding is not supported");
        return result;
    }
    qsizetype length = 0;
    if (request.headers.contains("content-length")) {
        bool ok = false;
        const QByteArray text = request.header("content-length");
        length = text.toLongLong(&ok);
        // toLongLong() accepts a sign, so "+5" and "-0" would convert without an error; the text
        // itself is checked to refuse them.
        if (!ok || length < 0 || text.startsWith('+') || text.startsWith('-')) {
            result.status = ParseResult::Bad;
            result.error = QStringLiteral("bad content-length");
            return result;
        }
        // Checked before waiting for the body, so a request that announces too much is refused
        // from its header alone.
        if (length > kMaxBodyBytes) {
            result.status = ParseResult::Bad;
            result.error = QStringLiteral("body too long");
            return result;
        }
    }
    const qsizetype bodyStart = headerEnd + 4;
    // With the header ending at byte 50 and a length of 10, the buffer must hold 50 + 4 + 10 = 64
    // bytes, and consumed becomes 64. Until then the request is only partly filled in and must not
    // be used.
    if (buffer.size() - bodyStart < length) {
        return result;  // NeedMore
    }
    request.body = buffer.mid(bodyStart, length);
    // The target is cut before it is decoded, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" gives the path "/a?b" and the raw query "x=1".
    const qsizetype question = request.target.indexOf('?');
    const QByteArray rawPath = question < 0 ? request.target : request.target.left(question);
    request.rawQuery = question < 0 ? QByteArray() : request.target.mid(question + 1);
    request.path = QUrl::fromPercentEncoding(rawPath);
    request.query = QUrlQuery(QString::fromUtf8(request.rawQuery));
    result.consumed = bodyStart + length;
    result.status = ParseResult::Complete;
    return result;
}

QByteArray writeResponseHead(int status, const QByteArray& contentType, qint64 contentLength,
                             const HeaderList& extraHeaders) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reason(status) + kCrlf;
    out += "Content-Type: " + contentType + kCrlf;
    if (contentLength >= 0) {
        out += "Content-Length: " + QByteArray::number(contentLength) + kCrlf;
    }
    for (const auto& [name, value] : extraHeaders) {
        out += name + ": " + value + kCrlf;
    }
    // Without a length, only the closing of the connection shows where the body ends, so the
    // header must announce it. The second line break is the blank line that ends the head.
    out += (contentLength >= 0 ? "Connection: keep-alive" : "Connection: close") + kCrlf + kCrlf;
    return out;
}

QByteArray writeResponse(int status, const QByteArray& contentType, const QByteArray& body,
                         const HeaderList& extraHeaders) {
    return writeResponseHead(status, contentType, body.size(), extraHeaders) + body;
}

std::optional<QList<FormPart>> parseMultipart(const QByteArray& contentType, const QByteArray& body) {
    // Only a copy is lowered for this test; the boundary is read from the original, because its
    // case matters.
    if (!contentType.toLower().startsWith("multipart/form-data")) {
        return std::nullopt;
    }
    const QByteArray boundary = headerParameter(contentType, "boundary");
    if (boundary.isEmpty() || boundary.size() > 200) {
        return std::nullopt;
    }
    const QByteArray delimiter = "--" + boundary;
    QList<FormPart> parts;
    // Anything before the first delimiter is skipped.
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0) {
        return std::nullopt;
    }
    while (true) {
        // At the top of each round pos stands on the "--" of a delimiter. What follows it decides:
        // "--" ends the body, a line break starts a part, and anything else, including a body cut
        // off here, is malformed.
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--") {
            return parts;  // the closing delimiter
        }
        if (body.mid(pos, 2) != kCrlf) {
            return std::nullopt;
        }
        pos += 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", pos);
        if (headersEnd < 0) {
            return std::nullopt;
        }
        FormPart part;
        for (const QByteArray& line : body.mid(pos, headersEnd - pos).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            const int colon = trimmed.indexOf(':');
            if (colon <= 0) {
                return std::nullopt;
            }
            const QByteArray name = trimmed.left(colon).trimmed().toLower();
            const QByteArray value = trimmed.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = QString::fromUtf8(headerParameter(value, "name"));
                // Keeps a file part without a name apart from a plain field: filename="" sets an
                // empty string, while no filename at all leaves the optional unset.
                if (value.contains("filename=")) {
                    part.fileName = QString::fromUtf8(headerParameter(value, "filename"));
                }
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        const qsizetype contentStart = headersEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and left out of the part's body; a line break that the content itself
        // ends with is kept. Adding 2 steps over it, back to the "--" that the loop expects.
        const qsizetype next = body.indexOf(kCrlf + delimiter, contentStart);
        if (next < 0) {
            return std::nullopt;
        }
        part.body = body.mid(contentStart, next - contentStart);
        parts.append(part);
        pos = next + 2;
    }
}

}  // namespace testService
