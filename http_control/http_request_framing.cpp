#include "http_control/http_request_framing.h"

#include <algorithm>
#include <string_view>

#include "http_control/http_connection.h"
#include "http_control/http_head_fields.h"
#include "http_control/http_reply.h"

namespace quarnix::core::http {

namespace {

constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kPayloadTooLarge = 413;
constexpr int kInternalError = 500;
constexpr int kUnsupportedMediaType = 415;
constexpr int kNotImplemented = 501;

// A chunk-size line with its extensions, and the whole trailer section.
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr size_t kMaxTrailerBytes = 16 * 1024;
// Enough decimal digits for any body and too few to overflow 64 bits.
constexpr size_t kMaxLengthDigits = 18;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Content-Length value: decimal digits only.
bool ParseLength(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > kMaxLengthDigits) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

// The library reads a body for these methods only (and answers the others without looking
// for one).
bool LibraryReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// The library keeps no header whose value is empty. The request-source check must see an
// empty Origin as the Origin it is, so such headers are put back from the head as received.
void RestoreEmptyHeaders(const std::string& head, httplib::Headers* headers) {
  ForEachHeadField(head, [&](std::string_view name, std::string_view value) {
    if (value.empty()) headers->emplace(std::string(name), std::string());
  });
}

// One line up to "\n", without its line break ("\r\n" or "\n"): kComplete when it was read
// whole, kMalformed when it is longer than `max_bytes`.
ChunkedBody ReadLine(httplib::Stream& stream, size_t max_bytes, std::string* line) {
  line->clear();
  for (;;) {
    char c = 0;
    if (stream.read(&c, 1) != 1) return ChunkedBody::kCutShort;
    if (c == '\n') break;
    if (line->size() == max_bytes) return ChunkedBody::kMalformed;
    *line += c;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return ChunkedBody::kComplete;
}

bool ReadExactly(httplib::Stream& stream, uint64_t bytes, std::string* out) {
  char buffer[16 * 1024];
  while (bytes > 0) {
    const ssize_t n =
        stream.read(buffer, static_cast<size_t>(std::min<uint64_t>(bytes, sizeof(buffer))));
    if (n <= 0) return false;
    if (out != nullptr) out->append(buffer, static_cast<size_t>(n));
    bytes -= static_cast<uint64_t>(n);
  }
  return true;
}

// Answers `status` with a JSON error text, or with an empty body when `error` is null.
void Answer(httplib::Response& res, int status, const char* error) {
  if (error != nullptr) {
    SetJson(res, status, ErrorJson(error));
  } else {
    res.status = status;
  }
}

// The reply says that the connection closes, and it does.
void CloseAfterReply(httplib::Request& req, ConnectionStream& stream) {
  req.headers.erase("Connection");
  req.headers.emplace("Connection", "close");
  stream.CloseAfterReply();
}

// The library parses a body sent under this type into parameters, up to its limit for forms.
bool IsFormEncoded(const httplib::Request& req) {
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

// Why a body of `length` bytes is refused (`known` false: more than `length`), or empty when it
// is not.
std::string BodyTooLarge(const httplib::Request& req, uint64_t length, bool known,
                         size_t max_body_bytes) {
  const std::string size = (known ? "" : "more than ") + std::to_string(length) + " bytes";
  const auto exceeds = [&](uint64_t limit) { return known ? length > limit : length >= limit; };
  if (IsFormEncoded(req) && exceeds(kMaxFormBodyBytes)) {
    // curl's -d sends this type whatever the body holds.
    return "form-encoded body too large: " + size + ", at most " +
           std::to_string(kMaxFormBodyBytes) +
           " (send JSON as application/json, other data as application/octet-stream)";
  }
  if (exceeds(max_body_bytes)) {
    return "request body too large: " + size + ", at most " + std::to_string(max_body_bytes);
  }
  return std::string();
}

// The Content-Length of a request whose framing FrameRequest accepts, or false.
bool AnnouncedLength(const httplib::Request& req, uint64_t* length) {
  const size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0 || req.has_header("Transfer-Encoding")) return false;
  for (size_t i = 0; i < lengths; ++i) {
    uint64_t value = 0;
    if (!ParseLength(req.get_header_value("Content-Length", i), &value)) return false;
    if (i > 0 && value != *length) return false;
    *length = value;
  }
  return true;
}

}  // namespace

ChunkedBody ReadChunkedBody(httplib::Stream& stream, size_t max_bytes, std::string* body) {
  std::string line;
  for (;;) {
    if (const ChunkedBody read = ReadLine(stream, kMaxChunkLineBytes, &line);
        read != ChunkedBody::kComplete) {
      return read;
    }
    uint64_t size = 0;
    size_t digits = 0;
    for (; digits < line.size() && HexDigitValue(line[digits]) >= 0; ++digits) {
      size = size * 16 + static_cast<uint64_t>(HexDigitValue(line[digits]));
      if (size > max_bytes) return ChunkedBody::kTooLarge;
    }
    const size_t rest = line.find_first_not_of(" \t", digits);
    if (digits == 0 || (rest != std::string::npos && line[rest] != ';')) {
      return ChunkedBody::kMalformed;
    }
    if (size == 0) break;
    if (size > max_bytes - body->size()) return ChunkedBody::kTooLarge;
    if (!ReadExactly(stream, size, body)) return ChunkedBody::kCutShort;
    // The line break that ends the data: at most a carriage return before the line feed.
    if (const ChunkedBody read = ReadLine(stream, 1, &line); read != ChunkedBody::kComplete) {
      return read;
    }
    if (!line.empty()) return ChunkedBody::kMalformed;
  }
  for (size_t trailer_bytes = 0;; trailer_bytes += line.size()) {
    if (const ChunkedBody read = ReadLine(stream, kMaxTrailerBytes - trailer_bytes, &line);
        read != ChunkedBody::kComplete) {
      return read;
    }
    if (line.empty()) return ChunkedBody::kComplete;
  }
}

bool FrameRequest(httplib::Request& req, httplib::Response& res, ConnectionStream& stream,
                  size_t max_body_bytes) {
  stream.EndHead();
  RestoreEmptyHeaders(stream.head(), &req.headers);
  const auto refuse = [&](int status, const char* error) {
    Answer(res, status, error);
    CloseAfterReply(req, stream);
    return true;
  };
  uint64_t length = 0;
  const size_t lengths = req.get_header_value_count("Content-Length");
  for (size_t i = 0; i < lengths; ++i) {
    uint64_t value = 0;
    if (!ParseLength(req.get_header_value("Content-Length", i), &value)) {
      return refuse(kBadRequest, "invalid content length");
    }
    if (i > 0 && value != length) return refuse(kBadRequest, "conflicting content length");
    length = value;
  }
  const size_t codings = req.get_header_value_count("Transfer-Encoding");
  const bool chunked = codings > 0;
  if (chunked && lengths > 0) return refuse(kBadRequest, "conflicting content length");
  if (chunked &&
      (codings > 1 || !EqualsIgnoringCase(req.get_header_value("Transfer-Encoding"), "chunked"))) {
    return refuse(kNotImplemented, "unsupported transfer encoding");
  }

  if ((chunked || length > 0) && !LibraryReadsBody(req.method)) {
    // Its body stays unread, so the connection cannot carry another request.
    stream.EndBody();
    CloseAfterReply(req, stream);
    return false;
  }

  // The API takes no compressed bodies; inflating one could make any size from a small request.
  bool encoded = false;
  for (size_t i = 0; i < req.get_header_value_count("Content-Encoding"); ++i) {
    encoded =
        encoded || !EqualsIgnoringCase(req.get_header_value("Content-Encoding", i), "identity");
  }
  // Refused before a byte of the body is read; the connection reads and drops the body while
  // it closes, so that the client, which sends it before it reads, gets this answer.
  if (const std::string too_large = BodyTooLarge(req, length, true, max_body_bytes);
      !chunked && !too_large.empty()) {
    return refuse(kPayloadTooLarge, too_large.c_str());
  }

  if (chunked) {
    std::string body;
    switch (ReadChunkedBody(stream, max_body_bytes, &body)) {
      case ChunkedBody::kComplete:
        break;
      case ChunkedBody::kTooLarge: {
        const std::string too_large = BodyTooLarge(req, max_body_bytes, false, max_body_bytes);
        return refuse(kPayloadTooLarge, too_large.c_str());
      }
      case ChunkedBody::kMalformed:
        return refuse(kBadRequest, "invalid chunked body");
      case ChunkedBody::kCutShort:
        return refuse(kBadRequest, "incomplete body");
    }
    stream.EndBody();
    if (const std::string too_large = BodyTooLarge(req, body.size(), true, max_body_bytes);
        !too_large.empty()) {
      return refuse(kPayloadTooLarge, too_large.c_str());
    }
    // The library reads no more; the body is in place as if it had read it.
    req.headers.erase("Transfer-Encoding");
    req.body = std::move(body);
  } else {
    stream.ExpectBody(length);
  }

  if (encoded) {
    if (!chunked && !ReadExactly(stream, length, nullptr)) {
      return refuse(kBadRequest, "incomplete body");
    }
    Answer(res, kUnsupportedMediaType, "unsupported content encoding");
    return true;
  }
  // One length, and one the library can count on: 0 when the request has no body (without
  // it the library would read until the client closes) or a chunked one read here.
  req.headers.erase("Content-Length");
  req.headers.emplace("Content-Length", std::to_string(chunked ? 0 : length));
  return false;
}

int AnswerExpectContinue(httplib::Request& req, httplib::Response& res, ConnectionStream& stream,
                         size_t max_body_bytes) {
  uint64_t length = 0;
  if (!AnnouncedLength(req, &length)) return 100;  // FrameRequest judges the framing
  const std::string too_large = BodyTooLarge(req, length, true, max_body_bytes);
  if (too_large.empty()) return 100;
  Answer(res, kPayloadTooLarge, too_large.c_str());
  // The library writes this answer without counting its body.
  res.set_header("Content-Length", std::to_string(res.body.size()));
  CloseAfterReply(req, stream);
  return kPayloadTooLarge;
}

void AnswerRequestHead(ConnectionStream& stream, RequestHead head) {
  const ConnectionLimits& limits = stream.limits();
  const char* status_line = "400 Bad Request";
  std::string error = "incomplete request head";
  if (head == RequestHead::kLineTooLong) {
    status_line = "414 URI Too Long";
    error = "request line too long: at most " + std::to_string(limits.max_request_line) +
            " bytes with its line break";
  } else if (head == RequestHead::kTooLarge) {
    status_line = "431 Request Header Fields Too Large";
    error = "request headers too large: at most " + std::to_string(limits.max_header_line) +
            " bytes a line and " + std::to_string(limits.max_head_bytes) + " bytes in all";
  }
  const std::string body = ErrorJson(error);
  const std::string reply = std::string("HTTP/1.1 ") + status_line +
                            "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < reply.size();) {
    const ssize_t n = stream.write(reply.data() + sent, reply.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool AnswerLibraryRefusal(httplib::Request& req, httplib::Response& res, ConnectionStream& stream) {
  if (!res.body.empty() || res.status == kNotFound || res.status == kInternalError) return false;
  const char* error = "request refused";
  if (res.status == kBadRequest && !stream.HeadEnded()) {
    // The library gave up on the request line; nothing after it can be read as a request.
    error = "invalid request line";
    CloseAfterReply(req, stream);
  } else if (res.status == kBadRequest) {
    error = stream.InputFailed() ? "incomplete body" : "invalid request body";
  }
  SetJson(res, res.status, ErrorJson(error));
  return true;
}

}  // namespace quarnix::core::http
