#pragma once

// Parts of replies, for requests with a Range header. The library cuts whatever reply it writes
// to the ranges asked for (an error, a command's answer and a HEAD's length among them) and
// keeps the status the route set, so a part went out as 200 OK, which says it is the whole.
// The server serves ranges itself instead, once a reply is complete: a GET whose reply is 200
// gets the one range it asks for as 206 Partial Content with its Content-Range, a range past
// the end of the reply is refused with 416, and every other reply is sent whole, under its own
// status and without a Content-Range.

#include <httplib.h>

namespace quarnix::core::http {

// Before the route runs: keeps the library from cutting the reply.
inline void KeepLibraryFromCuttingReply(httplib::Request& req) { req.ranges.clear(); }

// Whether the request's Range header, when it has one, names bytes of a reply: "bytes=" and
// one or more ranges separated by commas, each "first-last", "first-" (to the end) or "-count"
// (the last `count` bytes), with no last byte before its first. The library refuses most
// Range headers that do not before the route runs; "bytes=-" it reads as the whole reply.
bool RangeIsReadable(const httplib::Request& req);

// Once the reply is complete and measured, before it is written: a GET's 200 reply becomes the
// part its Range asks for, or the 416 refusal of a range past its end. A reply is sent whole
// when the request asks for several ranges (416 when none lies within it), or makes its range
// depend on If-Range (the server sends nothing an If-Range could name, so the reply may have
// changed).
void ServeRange(const httplib::Request& req, httplib::Response& res);

}  // namespace quarnix::core::http
