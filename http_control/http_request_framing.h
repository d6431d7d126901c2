#pragma once

// Where a request's body ends, decided before the library reads it. The library would take
// the first of two different lengths, read a chunked body of any size, inflate a compressed
// body without limit and read a body of an unknown coding until the client closes; it also
// drops headers with empty values. A request whose end is in doubt is answered and its
// connection closed, so that no part of it is ever read as a further request.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http_control/http_connection.h"

namespace quarnix::core::http {

// Called once the library has read the request's head from `stream`. Restores the headers the
// library dropped for their empty values, checks Content-Length, Transfer-Encoding and
// Content-Encoding, and reads a chunked body itself, so that what the library reads next is
// exactly the request's body and no body is over `max_body_bytes`, nor a form-encoded one over
// the library's limit for forms. True when it has answered the request in `res`; false when
// the library goes on with it. A body that is too large is refused before it is read.
bool FrameRequest(httplib::Request& req, httplib::Response& res, ConnectionStream& stream,
                  size_t max_body_bytes);

// For a request that waits for "100 Continue" before it sends its body: 100, or the status of
// the refusal written into `res` when its announced body is too large.
int AnswerExpectContinue(httplib::Request& req, httplib::Response& res, ConnectionStream& stream,
                         size_t max_body_bytes);

// Writes the answer to a request whose head did not arrive whole within its limits (414 for
// a request line too long, 431 for a head too large, 400 for one cut short), saying that the
// connection closes.
void AnswerRequestHead(ConnectionStream& stream, RequestHead head);

// For a refusal the library makes itself with an empty body (400 for a request line it cannot
// parse, an HTTP/2 preface among them, or for a body cut short): the JSON error text that
// every answer of the API carries, and for a request line, the close of the connection. False,
// leaving `res` alone, for the answers documented without a body (404 and 500) and for answers
// that have one.
bool AnswerLibraryRefusal(httplib::Request& req, httplib::Response& res, ConnectionStream& stream);

// The largest form-encoded body the library parses into parameters.
constexpr size_t kMaxFormBodyBytes = 8192;

enum class ChunkedBody { kComplete, kTooLarge, kMalformed, kCutShort };

// Reads a chunked body: chunks, each a hexadecimal size (extensions after ";" ignored), a line
// break, the data and a line break, up to a chunk of size 0, then trailer lines up to an empty
// line, which are ignored. Stops as soon as the data would exceed `max_bytes`.
ChunkedBody ReadChunkedBody(httplib::Stream& stream, size_t max_bytes, std::string* body);

}  // namespace quarnix::core::http
