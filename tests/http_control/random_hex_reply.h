#pragma once

// A reply like hdd/fs/read?format=hex gives for a file of random bytes: text that compresses to
// about half, and no better. For the tests and the benchmark of compressed replies.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace quarnix::core::testing {

inline std::string RandomHexReply(size_t file_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::mt19937_64 random(2024);
  std::string reply = R"({"ok":true,"format":"hex","data":")";
  reply.reserve(reply.size() + 2 * file_bytes + 2);
  for (size_t i = 0; i < file_bytes; ++i) {
    const auto byte = static_cast<uint8_t>(random());
    reply += kHex[byte >> 4];
    reply += kHex[byte & 0xF];
  }
  return reply + "\"}";
}

}  // namespace quarnix::core::testing
