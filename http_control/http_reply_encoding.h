#pragma once

// Compressed replies. The library compresses every JSON reply whose client names br or gzip in
// Accept-Encoding, and takes brotli at its slowest setting whenever br is named, as browsers and
// curl's --compressed do: on text that hardly compresses, a file read as hex among them, that
// takes about two seconds a megabyte, for every range of the reply again, and the end of a run
// waited for it. It also cuts a range from the compressed bytes, which a client that decodes
// the reply, and counts the decoded bytes to resume a download, cannot use.
//
// The server keeps Accept-Encoding from the library (ConnectionStream::HideFromLibrary) and
// compresses itself: with gzip at zlib's fastest level, which costs about what building the
// reply costs, only whole replies (a part is cut from the reply as it is), and never past the
// moment the server stops.

#include <httplib.h>

#include <functional>
#include <string_view>
#include <vector>

namespace quarnix::core::http {

// Whether the Accept-Encoding fields of a request (their values as received) name gzip, or its
// other name x-gzip, in any case, with a weight above 0 ("gzip;q=0" refuses it).
bool AcceptsGzip(const std::vector<std::string_view>& accept_encoding_fields);

// Whether the coding of a complete reply follows the request's Accept-Encoding: its body is JSON
// or text, not empty, and carries no coding yet, so that GzipReply compresses it for a client
// that takes gzip.
bool CodingFollowsAcceptEncoding(const httplib::Response& res);

// Names Accept-Encoding in the reply's Vary field (beside what it names already), as HTTP asks
// of every reply whose coding follows it, sent compressed or not: a cache then keeps the reply
// for the clients that sent the same Accept-Encoding.
void VaryWithAcceptEncoding(httplib::Response& res);

// Compresses the body of a complete, measured reply with gzip, and says so in its
// Content-Encoding and Content-Length, when its coding follows Accept-Encoding. The body is
// compressed a slice at a time, and `stop` is asked before each slice: once it says true, the
// reply is left as it was. True when the body was compressed.
bool GzipReply(httplib::Response& res, const std::function<bool()>& stop);

}  // namespace quarnix::core::http
