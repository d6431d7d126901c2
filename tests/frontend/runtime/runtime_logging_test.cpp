/*
 * Tests FormatRuntimeLog, which turns a fmt-style format string and arguments into a string, and
 * the LogInfo, LogDebug and LogError helpers, which write through a RuntimeLogger. The table test
 * covers escapes, format specs, UTF-8 text and bools, and the error test covers the exceptions
 * thrown for bad input. The fixture sends a real spdlog logger to a string stream with the pattern
 * "%l %v", so each line reads "level message". The Counted formatter counts how often an argument
 * is formatted. That count shows that an empty logger, or a level below the threshold, skips
 * formatting altogether.
 */
#include "frontend/runtime/runtime_logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// An argument that counts how often it is formatted.
struct Counted {
  // Points at a counter owned by the test; each format call increments it.
  int* count;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Formats the count after incrementing it, so an output of "1" proves the argument was formatted
  // exactly once.
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace quarnix::frontend::gui {
namespace {

TEST(FormatRuntimeLogTest, Table) {
  const std::string log = "0(1): error: x\n0(2): error: y";
  const char* renderer = "software";
  unsigned int id = 42;
  // With no arguments the string is still parsed as a format, so "{{}}" collapses to a literal
  // "{}".
  EXPECT_EQ(FormatRuntimeLog("no placeholders {{}}"), "no placeholders {}");
  EXPECT_EQ(FormatRuntimeLog("GlslShader: {} compile error:\n{}", "fragment", log),
            "GlslShader: fragment compile error:\n0(1): error: x\n0(2): error: y");
  EXPECT_EQ(FormatRuntimeLog("GlslShader: program linked OK (ID={})", id),
            "GlslShader: program linked OK (ID=42)");
  // The en dash in the source must come out unchanged as its three UTF-8 bytes.
  EXPECT_EQ(
      FormatRuntimeLog("GlslShader: renderer '{}' is not OpenGL \u2013 shader disabled", renderer),
      "GlslShader: renderer 'software' is not OpenGL \xE2\x80\x93 shader disabled");
  // Zero padding to the given width: 0x3DA at width 4 gives "03DA", and 0xF0000 already fills
  // width 5.
  EXPECT_EQ(
      FormatRuntimeLog("port {:04X} byte {:02X} at {:05X} {:.2f}", 0x3DAu, 7u, 0xF0000u, 4.77),
      "port 03DA byte 07 at F0000 4.77");
  const bool opengl = true;
  // Bools come out as 1 and 0, not fmt's default true and false.
  EXPECT_EQ(FormatRuntimeLog("is_opengl={} offscreen={}", opengl, false),
            "is_opengl=1 offscreen=0");
}

TEST(FormatRuntimeLogTest, Errors) {
  // Too few arguments and an unknown spec throw fmt::format_error, while a null C string throws
  // std::logic_error instead.
  EXPECT_THROW(FormatRuntimeLog("missing {}"), fmt::format_error);
  EXPECT_THROW(FormatRuntimeLog("bad {:Q}", 1u), fmt::format_error);
  const char* null = nullptr;
  EXPECT_THROW(FormatRuntimeLog("null {}", null), std::logic_error);
}

class LogFunctionsTest : public ::testing::Test {
 protected:
  // out_ is declared before logger_, so it is constructed first and already exists when the sink
  // is bound to it.
  LogFunctionsTest()
      : logger_(std::make_shared<spdlog::logger>(
            "log_functions_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_))) {
    logger_->set_pattern("%l %v");
    // The level is set to debug so that LogDebug lines reach the stream in these tests.
    logger_->set_level(spdlog::level::debug);
  }
  std::ostringstream out_;
  RuntimeLogger logger_;
};

TEST_F(LogFunctionsTest, LevelsAndArguments) {
  const uint8_t byte = 65;
  const std::string path = "c.img";
  // With no arguments the message is written as it is, so "{}" survives; FormatRuntimeLog, by
  // contrast, unescapes braces.
  LogInfo(logger_, "a message about \"{}\" placeholders");
  LogDebug(logger_, "mounted {}", path);
  const bool off = false;
  // A uint8_t prints as the number 65, not the character 'A'.
  LogError(logger_, "bytes {} {} flags {} {}", byte, uint8_t{0x41}, true, off);
  LogInfo(logger_, "speed {:.2f} MHz", 12.0);
  EXPECT_EQ(out_.str(),
            "info a message about \"{}\" placeholders\n"
            "debug mounted c.img\n"
            "error bytes 65 65 flags 1 0\n"
            "info speed 12.00 MHz\n");
}

TEST_F(LogFunctionsTest, NothingIsFormattedWithoutALoggerOrBelowItsLevel) {
  int formatted = 0;
  // A default-constructed RuntimeLogger has no logger behind it, so the argument is never
  // formatted.
  LogInfo(RuntimeLogger(), "{}", Counted{&formatted});
  logger_->set_level(spdlog::level::info);
  LogDebug(logger_, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(out_.str(), "");
  LogInfo(logger_, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(out_.str(), "info 1\n");
}

// A logger that keeps a backtrace formats lines below its level too, for the backtrace.
TEST_F(LogFunctionsTest, BacktraceKeepsLinesBelowTheLevel) {
  // The backtrace still formats a debug line below the info level and only writes it out on
  // dump_backtrace.
  logger_->set_level(spdlog::level::info);
  logger_->enable_backtrace(4);
  LogDebug(logger_, "kept {}", 1);
  EXPECT_EQ(out_.str(), "");
  logger_->dump_backtrace();
  EXPECT_NE(out_.str().find("debug kept 1"), std::string::npos);
}

}  // namespace
}  // namespace quarnix::frontend::gui
