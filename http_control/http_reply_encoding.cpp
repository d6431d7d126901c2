/*
 * Decides whether a client accepts gzip and compresses a reply body in place. AcceptsGzip splits
 * each Accept-Encoding field at commas, and NamesGzip checks each coding and its q parameter.
 * VaryWithAcceptEncoding marks the reply as depending on that header. GzipReply deflates the body
 * in slices, checking a stop callback between them, and swaps the result in only when the stream
 * finishes, then resets Content-Length and adds Content-Encoding.
 */
#include "http_control/http_reply_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "http_control/http_head_fields.h"

namespace quarnix::core::http {

namespace {

// Between two looks at `stop`: about 20 ms of work on a loaded host.
constexpr size_t kSliceBytes = 1u << 20;
// zlib's window of 2^15 bytes, with a gzip header and trailer around the stream.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
constexpr size_t kFirstOutputBytes = 64u << 10;

// A weight of 0, written "0" with up to three zeros after a point: the coding is refused.
bool IsZeroWeight(std::string_view weight) {
  // "0", "0." and "0.000" count as zero; "0.001", "1" and "" do not.
  if (weight.empty() || weight.front() != '0') return false;
  weight.remove_prefix(1);
  if (weight.empty()) return true;
  return weight.front() == '.' && weight.find_first_not_of('0', 1) == std::string_view::npos;
}

// One element of the list: a coding, then parameters after semicolons.
bool NamesGzip(std::string_view element) {
  size_t semicolon = element.find(';');
  const std::string_view coding = TrimSpace(element.substr(0, semicolon));
  // Only these two names match; "*" or any other coding does not count as gzip.
  if (!EqualsIgnoringCase(coding, "gzip") && !EqualsIgnoringCase(coding, "x-gzip")) return false;
  // Each parameter after a ';' is examined: "gzip;q=0" is refused, while "gzip; q=0.5" and
  // "gzip;level=1" are accepted.
  while (semicolon != std::string_view::npos) {
    element.remove_prefix(semicolon + 1);
    semicolon = element.find(';');
    const std::string_view parameter = element.substr(0, semicolon);
    const size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        EqualsIgnoringCase(TrimSpace(parameter.substr(0, equals)), "q") &&
        IsZeroWeight(TrimSpace(parameter.substr(equals + 1)))) {
      return false;
    }
  }
  return true;
}

bool IsCompressibleType(const std::string& type) {
  return type == "application/json" || type.rfind("text/", 0) == 0;
}

}  // namespace

bool AcceptsGzip(const std::vector<std::string_view>& accept_encoding_fields) {
  for (std::string_view field : accept_encoding_fields) {
    for (;;) {
      const size_t comma = field.find(',');
      // With no comma, substr(0, npos) takes the rest of the field. For example, "br, gzip;q=0,
      // gzip" is accepted at its third element.
      if (NamesGzip(field.substr(0, comma))) return true;
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool CodingFollowsAcceptEncoding(const httplib::Response& res) {
  return !res.body.empty() && !res.has_header("Content-Encoding") &&
         IsCompressibleType(res.get_header_value("Content-Type"));
}

void VaryWithAcceptEncoding(httplib::Response& res) {
  std::string vary = res.get_header_value("Vary");
  // A Vary of "*", or one already naming Accept-Encoding, is left alone; otherwise the name is
  // appended, so "Origin" becomes "Origin, Accept-Encoding".
  for (std::string_view rest = vary; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view name = TrimSpace(rest.substr(0, comma));
    if (name == "*" || EqualsIgnoringCase(name, "Accept-Encoding")) return;
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  vary += vary.empty() ? "Accept-Encoding" : ", Accept-Encoding";
  // The library adds headers rather than replacing them.
  res.headers.erase("Vary");
  res.set_header("Vary", vary);
}

bool GzipReply(httplib::Response& res, const std::function<bool()>& stop) {
  if (!CodingFollowsAcceptEncoding(res)) return false;
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  const std::string& body = res.body;
  // Starts at a quarter of the body, at least 64 KiB, and grows by half each time it fills.
  std::string out(std::max(kFirstOutputBytes, body.size() / 4), '\0');
  size_t produced = 0;
  int result = Z_OK;
  for (size_t offset = 0; result != Z_STREAM_END;) {
    // A stop leaves result short of Z_STREAM_END, so the reply keeps its uncompressed body.
    if (stop()) break;
    const size_t slice = std::min(kSliceBytes, body.size() - offset);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + offset));
    z.avail_in = static_cast<uInt>(slice);
    offset += slice;
    // Only the last slice is finished. The body is never empty here, so offset reaches its size; a
    // 2.5 MiB body runs as 1 MiB, 1 MiB, then 0.5 MiB with Z_FINISH.
    const int flush = offset == body.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (produced == out.size()) out.resize(out.size() + out.size() / 2);
      // avail_out is a uInt, so one call is offered at most UINT_MAX bytes of room.
      const size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out = static_cast<uInt>(room);
      result = deflate(&z, flush);
      produced += room - z.avail_out;
    } while (result == Z_OK && (z.avail_in > 0 || flush == Z_FINISH));
    if (result != Z_OK && result != Z_STREAM_END) break;
  }
  deflateEnd(&z);
  // On any failure the body and headers stay exactly as they were, and the caller sends the reply
  // uncompressed.
  if (result != Z_STREAM_END) return false;

  out.resize(produced);
  res.body.swap(out);
  // The library adds headers rather than replacing them.
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(res.body.size()));
  res.set_header("Content-Encoding", "gzip");
  return true;
}

}  // namespace quarnix::core::http
