#pragma once

// Parts of replies, for requests with a Range header. The library cuts whatever reply it writes
// to the ranges asked for (an error, a command's answer and a HEAD's length among them), keeps
// the status the route set, and refuses with 416 a Range it cannot read, before any route runs.
// The server keeps the Range header from the library (ConnectionStream::HideFromLibrary) and
// serves ranges itself, once a reply is complete: a GET whose reply is 200 gets the one range it
// asks for as 206 Partial Content with its Content-Range, ranges that all lie past the end of
// the reply are refused with 416, and every other reply is sent whole, under its own status and
// without a Content-Range.

#include <httplib.h>

#include <string_view>
#include <vector>

namespace quarnix::core::http {

// Once the reply is complete and measured, before it is written: a GET's 200 reply becomes the
// part that the request's Range asks for, or the 416 refusal, carrying "Content-Range: bytes
// */<length>", of ranges that all lie past its end. `range_fields`: the values of the request's
// Range fields as received.
//
// A Range is read as HTTP reads it: the unit "bytes" in any case, then a list of ranges
// separated by commas (empty items left out), each "first-last", "first-" (to the end) or
// "-count" (the last `count` bytes); a last byte past the end of the reply, however large,
// stops at its end. A Range that cannot be read so, with a last byte before its first, or sent
// twice, is ignored, and so is the Range of a request that asks for several ranges of which
// one lies within the reply (a multipart reply carries every range asked for: one request could
// make a reply many times the reply's size) or that makes its range depend on If-Range (the
// server sends nothing an If-Range could name, so the reply may have changed): such requests
// get the whole reply.
//
// True when the reply became a part or the refusal of the ranges.
bool ServeRange(const httplib::Request& req, httplib::Response& res,
                const std::vector<std::string_view>& range_fields);

}  // namespace quarnix::core::http
