#pragma once

#include <fmt/args.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace quarnix::frontend::gui {

// The GUI runtime's logger ("quarnix_gui", a file sink at level debug); may be empty, and then
// every log call below does nothing.
using RuntimeLogger = std::shared_ptr<spdlog::logger>;

namespace logging_detail {

// The log writes a flag as 0 or 1, as the log's readers and its other numbers expect, not as
// fmt's "true" or "false".
template <typename T>
decltype(auto) AsLogged(T&& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, bool>) {
    return static_cast<int>(arg);
  } else {
    return std::forward<T>(arg);
  }
}

template <typename T>
void PushArg(fmt::dynamic_format_arg_store<fmt::format_context>& store, T&& arg) {
  using Plain = std::decay_t<T>;  // a literal counts as the C string it decays to
  if constexpr (std::is_same_v<Plain, bool>) {
    store.push_back(static_cast<int>(arg));
  } else if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
    // Copied, so that the text outlives the pointer; a null pointer throws std::logic_error.
    store.push_back(std::string(arg));
  } else if constexpr (std::is_same_v<Plain, std::string>) {
    store.push_back(arg);
  } else {
    store.push_back(std::forward<T>(arg));
  }
}

template <typename... Args>
void LogAt(const RuntimeLogger& logger, spdlog::level::level_enum level, const char* text,
           Args&&... args) {
  if (!logger) return;
  if (!logger->should_log(level) && !logger->should_backtrace()) return;
  if constexpr (sizeof...(Args) == 0) {
    logger->log(level, spdlog::string_view_t(text));  // braces stay as they are
  } else {
    logger->log(level, fmt::runtime(text), AsLogged(std::forward<Args>(args))...);
  }
}

}  // namespace logging_detail

// Formats `text` (fmt's replacement-field language) with `args` for code that hands the line
// to the logger itself. A placeholder without an argument throws fmt::format_error.
template <typename... Args>
std::string FormatRuntimeLog(const char* text, Args&&... args) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  (logging_detail::PushArg(store, std::forward<Args>(args)), ...);
  return fmt::vformat(fmt::string_view(text, std::strlen(text)), store);
}

// One log line at info, debug or error level. Without arguments the text is written as it
// is; with arguments it is a format text. Nothing is formatted when the logger is empty or
// does not let the level through.
template <typename... Args>
void LogInfo(const RuntimeLogger& logger, const char* text, Args&&... args) {
  logging_detail::LogAt(logger, spdlog::level::info, text, std::forward<Args>(args)...);
}
template <typename... Args>
void LogDebug(const RuntimeLogger& logger, const char* text, Args&&... args) {
  logging_detail::LogAt(logger, spdlog::level::debug, text, std::forward<Args>(args)...);
}
template <typename... Args>
void LogError(const RuntimeLogger& logger, const char* text, Args&&... args) {
  logging_detail::LogAt(logger, spdlog::level::err, text, std::forward<Args>(args)...);
}

}  // namespace quarnix::frontend::gui
