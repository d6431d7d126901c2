#pragma once

// The remote-control operations as a client meets them, in one process: a real machine running
// a small ROM, the real control server on a free loopback port with the handlers bound, the
// emulation thread, and this test's main thread in the part of the GUI thread (it runs the
// queued tasks and takes the bridge's requests as the main loop does, whenever it waits for a
// reply).

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "frontend/remote/runtime_http_handlers.h"
#include "frontend/runtime/emulation_thread.h"
#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/main_thread_tasks.h"
#include "frontend/runtime/runtime_actions.h"
#include "frontend/runtime/sdl_menu.h"
#include "http_control/http_control_server.h"
#include "machine/machine.h"
#include "tests/machine/machine_fixture.h"

namespace quarnix::frontend::gui::testing {

// Parsed keeping the order of the members, which every reply fixes.
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The offsets of a nasm listing's labels: a label names the offset of the next line that has
// one, on its own line or the same.
std::map<std::string, uint32_t> ReadListingLabels(const std::string& path);

struct Reply {
  int status = 0;  // 0 when the request failed or timed out
  json body;       // null when the body is not JSON
  std::string text;
  std::string content_type;
};

inline constexpr const char kJsonBody[] = "application/json";
inline constexpr const char kBinaryBody[] = "application/octet-stream";

class RemoteRuntimeTest : public machine::testing::TempFolderTest {
 protected:
  static constexpr uint64_t kRamBytes = 1024 * 1024;
  static constexpr uint32_t kRomBase = 0xF0000;
  static constexpr uint32_t kCounter = 0x500;
  static constexpr uint32_t kModeByte = 0x600;

  struct Start {
    uint8_t mode = 0;     // the test ROM's mode byte: 0 real-mode loop, 1 protected mode, 2 halt
    bool paused = false;  // paused before the emulation thread runs a tick
    std::string rom = QUARNIX_REMOTE_ROM;  // another ROM gets no mode byte
    std::string floppy;
    std::string hard_disk;  // drive 0
    bool hard_disk_read_only = false;
    std::string second_hard_disk;  // drive 1
    // Where the key handler queues keys: the ring the emulation thread drains, a ring nobody
    // drains, or none (the handler types into the machine itself).
    enum class Keys { kDrained, kUndrained, kNoRing } keys = Keys::kDrained;
  };

  void SetUp() override;
  void TearDown() override;
  // Builds the machine, binds the handlers to a started server, starts the emulation thread.
  void StartMachine(const Start& start);
  void StartMachine(uint8_t mode = 0) {
    Start start;
    start.mode = mode;
    StartMachine(start);
  }
  void StopMachine();

  // The linear address of a label of the ROM.
  uint32_t At(const std::string& label) const;

  // One request, answered while this thread goes on acting as the GUI thread.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const char* content_type = kJsonBody);
  Reply Get(const std::string& target) { return Call("GET", target); }
  Reply Post(const std::string& target, const std::string& body = "",
             const char* content_type = kJsonBody) {
    return Call("POST", target, body, content_type);
  }
  // One request sent from this thread: nothing is taken from the bridge meanwhile.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const char* content_type = kJsonBody) const;

  // One pass of the GUI thread's share: queued tasks, the bridge's requests, the paused state.
  void Pump();
  // Pumps until `done` holds; false after `limit`, which only ends a test that would hang (a
  // loaded host may take seconds).
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Pause, and wait until the emulation thread has stopped.
  void Pause();
  void Continue();

  uint64_t Ticks();

  // Runs on the HTTP worker each time a handler hands work to the GUI thread, before it does;
  // a test sets it to act between the tasks of one request.
  void SetBeforeGuiTask(std::function<void()> hook);

  std::map<std::string, uint32_t> labels_;
  std::unique_ptr<machine::Machine> machine_;
  MachineMutex machine_mutex_;
  EmuRunControl control_;
  KeyboardInputRing keys_;
  KeyboardInputRing undrained_keys_;
  MouseInputRing mice_;
  RemoteControlBridge bridge_;
  DebugWatchpointState watchpoints_;
  DebugIntTraceBuffer int_trace_;
  DebugIrqTraceBuffer irq_trace_;
  DebugFaultTraceBuffer fault_trace_;
  DebugIoTraceBuffer io_trace_;
  IoTraceContext io_trace_context_{&io_trace_, nullptr};
  std::atomic<bool> shutting_down_{false};
  RuntimeHttpLimits limits_;
  std::unique_ptr<core::HttpControlServer> server_;
  uint16_t port_ = 0;
  std::thread emulation_;
  std::mutex hook_mutex_;
  std::function<void()> before_gui_task_;

  // The main loop's own state, as HandleRuntimeActions and SyncPausedState keep it.
  GuiPausedState pause_;
  SdlMenu menu_;
  double target_mhz_ = 0;
  bool uncapped_ = true;
  double tick_rate_ = 0;
  bool machine_powered_ = true;
  bool force_redraw_ = false;
  bool frame_dirty_ = false;
  std::string font_mode_ = "pixel";
  std::string floppy_path_;
  std::string shader_folder_;
  std::string requested_shader_;
  int target_fps_ = 60;
};

}  // namespace quarnix::frontend::gui::testing
