/*
 * Runs the remote-control handlers end to end inside one test process. SetUp reads the ROM's label
 * offsets from the nasm listing. StartMachine builds the machine, binds the handlers to a loopback
 * HTTP server and starts the emulation thread, and StopMachine takes them down in reverse order.
 * The handlers and the emulation thread reach the fixture's fields only through pointers placed in
 * RuntimeHttpContext and EmuCoreContext, so those fields must outlive the server and the thread.
 * Call sends a request from another thread while this thread runs Pump, which drains queued
 * main-thread tasks, applies the bridge's requests to the fixture's copy of the main loop's state
 * and then publishes that state to control_.
 */
#include "tests/frontend/remote/runtime_http_fixture.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

namespace quarnix::frontend::gui::testing {

// Labels on a line without an offset wait in pending until a line with one arrives, so a label
// alone on its line gets the offset of the next line that has bytes. For example, "start:" on a
// line with no offset, followed by a line at offset 0000001A, maps start to 0x1A. Labels still
// pending at the end of the file are dropped, and a repeated label keeps the last offset it was
// given.
std::map<std::string, uint32_t> ReadListingLabels(const std::string& path) {
  // A listing line: line number (6 columns), a space, the offset (8 hex digits) when the line
  // has one, the bytes, and from column 40 the source line.
  constexpr size_t kOffsetColumn = 7;
  constexpr size_t kSourceColumn = 40;
  std::map<std::string, uint32_t> labels;
  std::vector<std::string> pending;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::optional<uint32_t> offset;
    // All eight columns are checked for hex digits first, so stoul only ever sees eight hex digits
    // here. A line that is too short, or has other text in those columns, carries no offset.
    if (line.size() >= kOffsetColumn + 8 &&
        std::all_of(line.begin() + kOffsetColumn, line.begin() + kOffsetColumn + 8,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      offset = static_cast<uint32_t>(std::stoul(line.substr(kOffsetColumn, 8), nullptr, 16));
    }
    if (line.size() > kSourceColumn) {
      const std::string source = line.substr(kSourceColumn);
      size_t end = 0;
      // Takes the run of letters, digits and underscores at the start of the source text. A name
      // counts as a label only when a colon follows it at once, so a leading dot, indentation or a
      // space before the colon keeps it out.
      while (end < source.size() &&
             (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_')) {
        ++end;
      }
      if (end > 0 && end < source.size() && source[end] == ':') {
        pending.push_back(source.substr(0, end));
      }
    }
    if (offset) {
      for (const std::string& label : pending) labels[label] = *offset;
      pending.clear();
    }
  }
  return labels;
}

void RemoteRuntimeTest::SetUp() {
  TempFolderTest::SetUp();
  labels_ = ReadListingLabels(QUARNIX_REMOTE_ROM_LISTING);
  // An empty map means the listing was missing or held no labels, and every At would then yield 0.
  ASSERT_FALSE(labels_.empty()) << "no labels in " << QUARNIX_REMOTE_ROM_LISTING;
  limits_.run_time_limit = 5s;
}

void RemoteRuntimeTest::StartMachine(const Start& start) {
  machine_ = std::make_unique<machine::Machine>(kRamBytes, 256 * 1024);
  ASSERT_TRUE(machine_->LoadBIOS(start.rom));
  if (!start.floppy.empty()) {
    ASSERT_TRUE(machine_->AttachFloppyImage(start.floppy, false));
  }
  if (!start.hard_disk.empty()) {
    ASSERT_TRUE(machine_->AttachHardDiskImage(start.hard_disk, start.hard_disk_read_only));
  }
  if (!start.second_hard_disk.empty()) {
    ASSERT_TRUE(machine_->AttachSecondHardDiskImage(start.second_hard_disk, false));
  }
  machine_->Reset();
  // The mode byte is written after Reset, and only for the test ROM; any other ROM's RAM is left
  // as Reset leaves it.
  if (start.rom == QUARNIX_REMOTE_ROM) machine_->WriteMemory(kModeByte, start.mode);
  // A paused start sets both the main loop's state and the shared flag before the emulation thread
  // exists, so the thread sees the pause from its first pass.
  pause_.paused = start.paused;
  pause_.handed_over = start.paused;
  control_.paused = start.paused;
  // The hook is installed but left off; a trace/io/config request switches it through the two
  // callbacks set below.
  machine_->ConfigureIoTrace(GuiIoTraceHook, &io_trace_context_);
  machine_->SetIoTraceEnabled(false);

  RuntimeHttpContext context;
  context.machine = machine_.get();
  context.machine_ready = &control_.machine_ready;
  context.paused = &control_.paused;
  context.breakpoints = &control_.breakpoints;
  context.bridge = &bridge_;
  context.queued_steps = &control_.pending_steps;
  context.render_width = 640;
  context.render_height = 400;
  switch (start.keys) {
    case Start::Keys::kDrained:
      context.keyboard_ring = &keys_;
      break;
    case Start::Keys::kUndrained:
      context.keyboard_ring = &undrained_keys_;
      break;
    case Start::Keys::kNoRing:
      context.keyboard_ring = nullptr;
      break;
  }
  context.watchpoints = &watchpoints_;
  context.int_trace = &int_trace_;
  context.irq_trace = &irq_trace_;
  context.fault_trace = &fault_trace_;
  context.io_trace = &io_trace_;
  machine::Machine* machine = machine_.get();
  context.set_io_trace_enabled = [machine](bool on) { machine->SetIoTraceEnabled(on); };
  context.io_trace_enabled = [machine] { return machine->GetIoTraceEnabled(); };
  // Every handoff to the GUI thread first runs the hook a test set with SetBeforeGuiTask, on the
  // HTTP worker, and only then passes the work to run. The hook is copied under hook_mutex_, so a
  // concurrent SetBeforeGuiTask cannot change it mid-call.
  context.run_on_main_thread =
      [this, run = MakeRunOnMainThreadLocked(&machine_mutex_)](const std::function<bool()>& work) {
        std::function<void()> hook;
        {
          std::lock_guard lock(hook_mutex_);
          hook = before_gui_task_;
        }
        if (hook) hook();
        return run(work);
      };
  context.shutting_down = [this] { return shutting_down_.load(); };
  context.floppy_path = &floppy_path_;
  server_ =
      std::make_unique<core::HttpControlServer>(core::HttpControlServerConfig{"127.0.0.1", 0});
  ConfigureRuntimeHttpHandlers(*server_, context, limits_);
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  port_ = server_->BoundPort();

  // These are published before the thread starts, so its first pass already sees the powered state
  // and the speed cap; Pump republishes them after each pass.
  control_.uncapped = uncapped_;
  control_.machine_ready = machine_powered_;
  EmuCoreContext emu;
  emu.machine = machine_.get();
  emu.machine_mutex = &machine_mutex_;
  emu.control = &control_;
  emu.key_ring = &keys_;
  emu.mouse_ring = &mice_;
  emu.watchpoints = &watchpoints_;
  emu.irq_trace = &irq_trace_;
  emu.int_trace = &int_trace_;
  emu.fault_trace = &fault_trace_;
  // The context is copied into the thread, and each of its pointers leads to a field of this
  // fixture.
  emulation_ = std::thread([emu] { EmuCoreLoop(emu); });
}

void RemoteRuntimeTest::StopMachine() {
  // Teardown runs in reverse of StartMachine: the emulation thread first, then the server, then
  // the machine, which the handlers hold a raw pointer to.
  control_.stop = true;
  if (emulation_.joinable()) emulation_.join();
  // Requests still waiting for this thread are answered while the server stops.
  if (server_) CloseMainThreadTasksWhile([this] { server_->Stop(); });
  // The tasks are reopened so that later main-thread work is taken again.
  OpenMainThreadTasks();
  server_.reset();
  machine_.reset();
}

void RemoteRuntimeTest::TearDown() {
  StopMachine();
  TempFolderTest::TearDown();
}

// A missing label records a failure but returns 0 rather than aborting, so the test goes on. A
// label at listing offset 0x10 yields 0xF0010.
uint32_t RemoteRuntimeTest::At(const std::string& label) const {
  const auto it = labels_.find(label);
  EXPECT_NE(it, labels_.end()) << "no label " << label;
  return it == labels_.end() ? 0 : kRomBase + it->second;
}

Reply RemoteRuntimeTest::Send(const std::string& method, const std::string& target,
                              const std::string& body, const char* content_type) const {
  // A fresh client is made for each request, so Send may run on several threads at once. The 20 s
  // read timeout ends a request that nobody answers, leaving status 0.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(20s);
  // Any method other than GET is posted.
  httplib::Result result =
      method == "GET" ? client.Get(target) : client.Post(target, body, content_type);
  Reply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.text = result->body;
  reply.content_type = result->get_header_value("Content-Type");
  // The body is parsed without exceptions; a body that is not JSON comes back discarded and is set
  // to null, while text keeps the raw reply.
  reply.body = json::parse(result->body, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

Reply RemoteRuntimeTest::Call(const std::string& method, const std::string& target,
                              const std::string& body, const char* content_type) {
  std::future<Reply> reply =
      std::async(std::launch::async, [&] { return Send(method, target, body, content_type); });
  // Until the reply comes: the client's own read time-out ends a request nobody answers, and a
  // shorter wait here would stop this thread from pumping while a slow request still needs it.
  PumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 60s);
  return reply.get();
}

void RemoteRuntimeTest::Pump() {
  // Queued tasks run first; then HandleRuntimeActions takes the bridge's pending requests into the
  // fixture's copies of the main loop's state.
  DrainMainThreadTasks();
  RuntimeActionState s;
  s.target_mhz = &target_mhz_;
  s.uncapped = &uncapped_;
  s.tick_rate = &tick_rate_;
  s.machine_powered = &machine_powered_;
  s.paused = &pause_.paused;
  s.paused_by_breakpoint = &pause_.paused_by_breakpoint;
  s.force_redraw = &force_redraw_;
  s.frame_dirty = &frame_dirty_;
  s.breakpoints = &control_.breakpoints;
  s.breakpoint_mutex = &control_.breakpoint_mutex;
  s.has_breakpoints = &control_.has_breakpoints;
  s.font_mode = &font_mode_;
  s.floppy_path = &floppy_path_;
  s.shader_folder = &shader_folder_;
  s.requested_shader = &requested_shader_;
  s.target_fps = &target_fps_;
  const uint64_t steps =
      HandleRuntimeActions(nullptr, bridge_, menu_, *machine_, nullptr, nullptr, 1.0f, s, nullptr);
  // Steps handed back by the actions are queued for the emulation thread only while the machine is
  // powered; otherwise they are dropped.
  if (steps != 0 && machine_powered_) control_.pending_steps.fetch_add(steps);
  // The paused state and the speed settings just changed are then pushed to control_, where the
  // emulation thread reads them.
  SyncPausedState(control_, pause_);
  control_.machine_ready = machine_powered_;
  control_.uncapped = uncapped_;
  control_.tick_rate = tick_rate_;
}

bool RemoteRuntimeTest::PumpUntil(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // done is checked before each pass, so a condition that already holds returns true at once
  // without pumping; the deadline is checked only after done fails.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Pump();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void RemoteRuntimeTest::Pause() {
  ASSERT_EQ(Post("/api/v1/gdb/pause").status, 202);
  ASSERT_TRUE(PumpUntil([&] { return control_.paused.load(); }));
  // A slice that began before the pause ends, and publishes its traces, under the machine lock;
  // none begins after it.
  std::lock_guard lock(machine_mutex_);
}

void RemoteRuntimeTest::Continue() {
  ASSERT_EQ(Post("/api/v1/gdb/continue").status, 202);
  ASSERT_TRUE(PumpUntil([&] { return !control_.paused.load(); }));
}

void RemoteRuntimeTest::SetBeforeGuiTask(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex_);
  before_gui_task_ = std::move(hook);
}

// The count is read under the machine lock, so it does not race a slice the emulation thread is
// running.
uint64_t RemoteRuntimeTest::Ticks() {
  std::lock_guard lock(machine_mutex_);
  return machine_->tick_count;
}

}  // namespace quarnix::frontend::gui::testing
