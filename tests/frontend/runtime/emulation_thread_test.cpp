// The "emu-core" thread on a real machine running a small ROM, with this test in the part of
// the GUI thread: it sets the run-control variables, queues input and steps, and reads what
// the thread published.

#include "frontend/runtime/emulation_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "machine/machine.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// From the reset vector: point INT 60h at an IRET, then loop incrementing the word at 0500h
// and calling INT 60h. One loop is four ticks: INC, INT, IRET, JMP.
constexpr uint32_t kLoopInc = 0xF0011;
constexpr uint32_t kLoopInt = 0xF0015;
constexpr uint32_t kLoopJmp = 0xF0017;
constexpr uint32_t kCounter = 0x500;

// A 64 KiB ROM of NOPs with `pieces` at their offsets and a jump from the reset vector to
// F000:0000.
std::vector<uint8_t> Rom(const std::vector<std::pair<size_t, std::vector<uint8_t>>>& pieces) {
  std::vector<uint8_t> rom(0x10000, 0x90);
  for (const auto& [at, bytes] : pieces) std::copy(bytes.begin(), bytes.end(), rom.begin() + at);
  const std::vector<uint8_t> reset = {0xEA, 0x00, 0x00, 0x00, 0xF0};  // jmp F000:0000
  std::copy(reset.begin(), reset.end(), rom.begin() + 0xFFF0);
  return rom;
}

std::vector<uint8_t> LoopRom() {
  const std::vector<uint8_t> code = {
      0xFA,                                // 0000 cli
      0x31, 0xC0,                          // 0001 xor ax, ax
      0x8E, 0xD8,                          // 0003 mov ds, ax
      0xC7, 0x06, 0x80, 0x01, 0x00, 0x01,  // 0005 mov word [0180h], 0100h
      0xC7, 0x06, 0x82, 0x01, 0x00, 0xF0,  // 000B mov word [0182h], F000h
      0xFF, 0x06, 0x00, 0x05,              // 0011 inc word [0500h]
      0xCD, 0x60,                          // 0015 int 60h
      0xEB, 0xF8,                          // 0017 jmp 0011h
  };
  return Rom({{0, code}, {0x100, {0xCF}}});  // iret
}

// From the reset vector: point INT 09h (IRQ 1) at a keyboard handler, unmask IRQ 1 and loop
// with interrupts on. The handler reads the byte, acknowledges it as the BIOS does (bit 7 of
// port 61h), counts itself in the word at 0502h and never returns: IRQ 1 stays in service with
// the byte taken from the controller but not stored anywhere.
constexpr uint32_t kHandlerRuns = 0x502;

std::vector<uint8_t> KeyboardHandlerRom() {
  const std::vector<uint8_t> code = {
      0xFA,                                // 0000 cli
      0x31, 0xC0,                          // 0001 xor ax, ax
      0x8E, 0xD8,                          // 0003 mov ds, ax
      0xC7, 0x06, 0x24, 0x00, 0x00, 0x02,  // 0005 mov word [0024h], 0200h
      0xC7, 0x06, 0x26, 0x00, 0x00, 0xF0,  // 000B mov word [0026h], F000h
      0xB0, 0xFD,                          // 0011 mov al, FDh
      0xE6, 0x21,                          // 0013 out 21h, al
      0xFB,                                // 0015 sti
      0xFF, 0x06, 0x00, 0x05,              // 0016 inc word [0500h]
      0xEB, 0xFA,                          // 001A jmp 0016h
  };
  const std::vector<uint8_t> handler = {
      0xE4, 0x60,              // 0200 in al, 60h
      0xE4, 0x61,              // 0202 in al, 61h
      0x0C, 0x80,              // 0204 or al, 80h
      0xE6, 0x61,              // 0206 out 61h, al
      0xFF, 0x06, 0x02, 0x05,  // 0208 inc word [0502h]
      0xEB, 0xFE,              // 020C jmp 020Ch
  };
  return Rom({{0, code}, {0x200, handler}});
}

class EmulationThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine keeps its CMOS file in the working folder.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quarnix_emu_" + std::to_string(getpid()) + "_" + info->name());
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
    NewMachine();
    context_.machine_mutex = &machine_mutex_;
    context_.control = &control_;
    context_.key_ring = &keys_;
    context_.mouse_ring = &mice_;
    context_.watchpoints = &watchpoints_;
    context_.irq_trace = &irq_trace_;
    context_.int_trace = &int_trace_;
    context_.fault_trace = &fault_trace_;
    control_.uncapped = true;
  }

  // A machine as at power-on, on the loop ROM, for the thread to run.
  void NewMachine() {
    machine_ = std::make_unique<machine::Machine>(1024 * 1024, 256 * 1024);
    ASSERT_TRUE(machine_->LoadBIOS(LoopRom()));
    machine_->Reset();
    context_.machine = machine_.get();
  }

  void TearDown() override {
    Stop();
    machine_.reset();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  void Start() {
    thread_ = std::thread([this] { EmuCoreLoop(context_); });
  }
  void Stop() {
    control_.stop = true;
    if (thread_.joinable()) thread_.join();
  }

  static bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  uint64_t Ticks() {
    std::lock_guard lock(machine_mutex_);
    return machine_->tick_count;
  }
  uint64_t Clocks() {
    std::lock_guard lock(machine_mutex_);
    return machine_->GetCPUState().cycles;
  }
  // A new machine on the loop ROM, its clock as the window sets it for `mhz` (0: uncapped),
  // run by the thread at that speed.
  void StartAt(double mhz) {
    control_.uncapped = mhz == 0;
    control_.tick_rate = mhz * 1e6;
    {
      std::lock_guard lock(machine_mutex_);
      NewMachine();
      machine_->ConfigureRealtimePeripheralClock(true,
                                                 mhz == 0 ? kUncappedPeripheralRate : mhz * 1e6);
    }
    control_.machine_ready = true;
    control_.stop = false;
    Start();
  }
  // What the window does once a pass: queues the keys it read, then stores the host's time up
  // to which it has read them.
  void HandOver(const std::vector<KeyboardInputEvent>& keys, uint64_t until) {
    for (const KeyboardInputEvent& k : keys) ASSERT_TRUE(keys_.Push(k));
    control_.keys_handed_over_us.store(until, std::memory_order_release);
  }
  int KbcQueued() {
    std::lock_guard lock(machine_mutex_);
    return static_cast<int>(machine_->GetKbcQueueCount());
  }
  static constexpr uint64_t kStart = 1'000'000;
  static constexpr uint8_t kA = 0x1E, kB = 0x30;

  // Waits, for as long as a busy host may take, until the machine has run on for longer than
  // the keyboard's repeat delay (500 ms) in its own time at `mhz` (0: uncapped); then the
  // window's stand-still has outlasted the delay as far as the machine goes.
  bool MachineRunsPastTheRepeatDelay(double mhz) {
    const double rate = mhz == 0 ? kUncappedPeripheralRate : mhz * 1e6;
    const uint64_t from = Clocks();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (Clocks() - from < static_cast<uint64_t>(rate * 0.6)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  uint32_t LinearCsIp() {
    std::lock_guard lock(machine_mutex_);
    return (machine_->GetCpuCsBase() + static_cast<uint16_t>(machine_->GetRegister(1))) & 0xFFFFFF;
  }
  uint16_t Counter() {
    std::lock_guard lock(machine_mutex_);
    return static_cast<uint16_t>(machine_->ReadMemory(kCounter) |
                                 machine_->ReadMemory(kCounter + 1) << 8);
  }
  // The machine stays where it is for a while.
  bool StaysAt(uint64_t ticks) {
    std::this_thread::sleep_for(30ms);
    return Ticks() == ticks;
  }
  void SetBreakpoint(uint32_t address) {
    std::lock_guard lock(control_.breakpoint_mutex);
    control_.breakpoints.insert(address);
    control_.has_breakpoints = true;
  }

  fs::path dir_, previous_;
  std::unique_ptr<machine::Machine> machine_;
  MachineMutex machine_mutex_;
  EmuRunControl control_;
  KeyboardInputRing keys_;
  MouseInputRing mice_;
  DebugWatchpointState watchpoints_;
  DebugIrqTraceBuffer irq_trace_;
  DebugIntTraceBuffer int_trace_;
  DebugFaultTraceBuffer fault_trace_;
  EmuCoreContext context_;
  std::thread thread_;
};

TEST_F(EmulationThreadTest, NothingRunsOrIsInjectedBeforeTheMachineIsReady) {
  ASSERT_TRUE(mice_.PushAbsolute(100, 50));
  control_.pending_steps = 10;
  Start();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Ticks(), 0u);
  EXPECT_EQ(mice_.Size(), 1u);

  control_.machine_ready = true;
  ASSERT_TRUE(WaitUntil([&] { return mice_.Size() == 0 && Ticks() > 10; }));
  std::lock_guard lock(machine_mutex_);
  EXPECT_EQ(machine_->GetMouseDriverInfo().x, 100);
}

// Keys faster than the guest takes them wait in the ring: the loop never reads the keyboard
// (interrupts are off), so the controller takes 32 bytes, 16 queued and 16 held, and refuses
// the 33rd; that key and all after it stay queued rather than being thrown away.
TEST_F(EmulationThreadTest, KeysTheMachineRefusesStayQueued) {
  constexpr size_t kEvents = 80;  // 40 keys, each pressed and released
  for (size_t i = 0; i < kEvents; ++i) {
    KeyboardInputEvent key;
    key.scan = static_cast<uint8_t>(0x10 + i / 2);
    key.release = i % 2;
    key.raw = 1;
    ASSERT_TRUE(keys_.Push(key));
  }
  control_.machine_ready = true;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return keys_.Size() == kEvents - 32 && Ticks() > 1000; }))
      << keys_.Size() << " events queued";
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(keys_.Size(), kEvents - 32);
  KeyboardInputEvent next;
  ASSERT_EQ(keys_.Pop(&next, 1), 1u);
  EXPECT_EQ(next.scan, 0x10 + 16);  // the 33rd event: the 17th key's press
  EXPECT_EQ(next.release, 0);
}

// The BIOS keyboard handler would drop a key that finds its type-ahead buffer full, so a press
// waits while the buffer is full, and goes in once the guest has taken a key from it.
TEST_F(EmulationThreadTest, APressWaitsForRoomInTheTypeAheadBuffer) {
  {
    std::lock_guard lock(machine_mutex_);
    machine_->WriteMemory(0x41A, {0x1E, 0x00, 0x3C, 0x00});  // 15 keys: full
  }
  for (uint8_t release : {0, 1}) ASSERT_TRUE(keys_.Push({0, 0x1E, release, 1}));
  control_.machine_ready = true;
  const auto start = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Ticks() > 1000; }));
  std::this_thread::sleep_for(50ms);
  // A guest that never reads the buffer gets the key after a quarter of a second, not before.
  if (keys_.Size() != 2) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  {
    std::lock_guard lock(machine_mutex_);
    machine_->WriteMemory(0x41A, {0x20, 0x00});  // the guest took a key
  }
  EXPECT_TRUE(WaitUntil([&] { return keys_.Size() == 0; }));
}

// At every speed the keyboard repeats on the host's time up to which the window has handed over
// its keys, which the thread gives the machine with the keys before it runs: a key held while
// the window stands still for longer than the delay (a busy host, a dialog), the machine
// running on meanwhile, does not repeat, and its release, handed over with a time past the
// delay, lets it go without a repeat; a key still held repeats once that time has passed the
// delay, counted from the time the press carries. At a set speed the repeat counted the
// machine's clock, and a key let go of while the window stood still came as a row of repeats.
TEST_F(EmulationThreadTest, AKeyRepeatsOnlyWhenTheWindowHasHandedOverTheTimeItWasHeld) {
  for (const double mhz : {0.0, 12.0}) {
    SCOPED_TRACE(mhz == 0 ? "uncapped" : "12 MHz");
    StartAt(mhz);
    HandOver({{0, kA, 0, 1, kStart}}, kStart);
    ASSERT_TRUE(WaitUntil([&] { return KbcQueued() == 1; }));
    // The window stands still while the machine runs on past the delay in its time.
    ASSERT_TRUE(MachineRunsPastTheRepeatDelay(mhz));
    EXPECT_EQ(KbcQueued(), 1) << "A repeated while the window stood still";
    // Held 600 ms as far as the host's time goes.
    HandOver({{0, kA, 1, 1, kStart + 600'000}}, kStart + 600'000);
    ASSERT_TRUE(WaitUntil([&] { return KbcQueued() >= 2; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(KbcQueued(), 2) << "A let go of, and no repeat before it";
    HandOver({{0, kB, 0, 1, kStart + 700'000}}, kStart + 700'000);
    ASSERT_TRUE(WaitUntil([&] { return KbcQueued() >= 3; }));
    HandOver({}, kStart + 1'199'999);
    ASSERT_TRUE(MachineRunsPastTheRepeatDelay(mhz));
    EXPECT_EQ(KbcQueued(), 3) << "B held less than the delay";
    HandOver({}, kStart + 1'200'000);
    EXPECT_TRUE(WaitUntil([&] { return KbcQueued() == 4; })) << "B repeats at 500 ms";
    Stop();
  }
}

// A press that the window read as it went on after standing still, or that the control port
// received meanwhile, may reach the thread before the window has handed over the time it was
// read at. Its repeat counts from the time it carries: counted from the hand-over before the
// stall, the delay had passed by the next one, and a key held 150 ms came several times.
TEST_F(EmulationThreadTest, APressQueuedWhileTheWindowStoodStillRepeatsFromItsOwnTime) {
  constexpr uint64_t kRead = kStart + 2'000'000;  // the window stood still for 2 s
  for (const double mhz : {0.0, 12.0}) {
    SCOPED_TRACE(mhz == 0 ? "uncapped" : "12 MHz");
    StartAt(mhz);
    HandOver({}, kStart);
    ASSERT_TRUE(keys_.Push({0, kA, 0, 1, kRead}));  // the hand-over of kRead not stored yet
    ASSERT_TRUE(WaitUntil([&] { return KbcQueued() == 1; }));
    HandOver({}, kRead);
    ASSERT_TRUE(MachineRunsPastTheRepeatDelay(mhz));
    EXPECT_EQ(KbcQueued(), 1) << "A repeated as the window went on";
    HandOver({{0, kA, 1, 1, kRead + 150'000}}, kRead + 150'000);
    ASSERT_TRUE(WaitUntil([&] { return KbcQueued() >= 2; }));
    HandOver({}, kRead + 2'000'000);
    ASSERT_TRUE(MachineRunsPastTheRepeatDelay(mhz));
    EXPECT_EQ(KbcQueued(), 2) << "A pressed and let go of, nothing more";
    Stop();
  }
}

// A key the machine has not taken yet (a press waiting for room in the guest's type-ahead
// buffer) holds back the time the machine is given: a key whose release waits behind it does
// not repeat meanwhile, however far the window's time has gone.
TEST_F(EmulationThreadTest, AKeyWhoseReleaseWaitsBehindAHeldBackPressDoesNotRepeat) {
  StartAt(12.0);
  {
    std::lock_guard lock(machine_mutex_);
    machine_->WriteMemory(0x41A, {0x1E, 0x00, 0x3A, 0x00});  // 14 keys: one place left
  }
  HandOver({{0, kA, 0, 1, kStart}}, kStart);
  ASSERT_TRUE(WaitUntil([&] { return KbcQueued() == 1; }));  // A's byte takes the last place
  HandOver({{0, kB, 0, 1, kStart + 100'000},
            {0, kA, 1, 1, kStart + 150'000},
            {0, kB, 1, 1, kStart + 200'000}},
           kStart + 2'000'000);
  ASSERT_TRUE(MachineRunsPastTheRepeatDelay(12.0));
  // B goes in once the guest has left the buffer full long enough, the releases after it.
  ASSERT_TRUE(WaitUntil([&] { return keys_.Size() == 0; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(KbcQueued(), 4) << "A repeated while its release waited";
}

// Uncapped, the thread takes the machine lock again right after each slice; the GUI thread's
// checks that may skip an iteration when the machine is busy still get the lock nearly every
// time, a slice's end at the latest.
TEST_F(EmulationThreadTest, ChecksGetTheLockWhileTheThreadRunsUncapped) {
  control_.machine_ready = true;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Ticks() > 100000; }));
  int got = 0;
  for (int i = 0; i < 100; ++i) {
    if (machine_mutex_.try_lock_for(2ms)) {
      machine_mutex_.unlock();
      ++got;
    }
    std::this_thread::sleep_for(1ms);
  }
#ifdef __SANITIZE_THREAD__
  // The race detector slows both threads' spinning at the lock many times over, so on a loaded
  // host the rate says nothing there; the loop above still lets it watch the hand-over.
  (void)got;
#else
  EXPECT_GE(got, 75) << "of 100";
#endif
}

// The emulation thread publishes snapshot after snapshot while the GUI thread takes them: each
// one taken is newer than the one before, its picture and its other fields belong together,
// and the last one published is the one left on screen. (Were the number read apart from the
// picture, the GUI thread could swap its own older picture back in and keep it while the
// machine is paused.)
TEST(SnapshotHandOverTest, TakenSnapshotsOnlyGetNewer) {
  EmuRunControl control;
  constexpr uint32_t kSnapshots = 200000;
  const auto mark = [](TextModeSnapshot& s, uint32_t n) {
    s.vram.assign(8, 0);
    std::memcpy(s.vram.data(), &n, sizeof n);
    s.start_address = static_cast<uint16_t>(n);
  };
  const auto marked = [](const TextModeSnapshot& s) {
    uint32_t n = 0;
    std::memcpy(&n, s.vram.data(), sizeof n);
    return n;
  };
  std::atomic<bool> published_all = false;
  std::thread publisher([&] {
    TextModeSnapshot own;
    for (uint32_t n = 1; n <= kSnapshots; ++n) {
      mark(own, n);
      PublishSnapshot(control, own);
    }
    published_all = true;
  });
  TextModeSnapshot current;
  uint64_t consumed = 0;
  uint32_t last = 0, older = 0, mixed = 0;
  while (true) {
    const bool all = published_all;
    if (!TakePublishedSnapshot(control, consumed, current)) {
      if (all) break;
      continue;
    }
    const uint32_t n = marked(current);
    if (n <= last) ++older;
    if (current.start_address != static_cast<uint16_t>(n)) ++mixed;
    last = n;
  }
  publisher.join();
  EXPECT_EQ(older, 0u) << "older pictures taken after newer ones";
  EXPECT_EQ(mixed, 0u) << "pictures taken with another snapshot's fields";
  EXPECT_EQ(last, kSnapshots);
  EXPECT_EQ(consumed, kSnapshots);
}

// A paused machine has had no chance to read its keys: the quarter second of patience counts
// the guest's time as well as the host's, so a press waiting for room still waits after a long
// pause, and goes in once the guest, running again, has left the buffer full for its own
// quarter second (a quarter of a million clocks at 1 MHz).
TEST_F(EmulationThreadTest, APauseUsesUpNoneOfTheTypeAheadPatience) {
  machine_->WriteMemory(0x41A, {0x1E, 0x00, 0x3C, 0x00});  // 15 keys: full
  ASSERT_TRUE(keys_.Push({0, 0x1E, 0, 1}));
  control_.uncapped = false;
  control_.tick_rate = 1e6;
  control_.paused = true;
  control_.machine_ready = true;
  Start();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(keys_.Size(), 1u);
  const uint64_t clocks = Clocks();
  control_.paused = false;
  ASSERT_TRUE(WaitUntil([&] { return keys_.Size() == 0; }));
  EXPECT_GE(Clocks() - clocks, 250000u);
}

// A key that the keyboard handler has taken from the controller but not yet stored (IRQ 1 in
// service) takes a place in the type-ahead buffer too: with 14 keys in the buffer and one on its
// way, a press waits, or the handler would find the buffer full and drop it.
TEST_F(EmulationThreadTest, AKeyOnItsWayIntoTheTypeAheadBufferTakesAPlace) {
  ASSERT_TRUE(machine_->LoadBIOS(KeyboardHandlerRom()));
  machine_->Reset();
  machine_->WriteMemory(0x41A, {0x1E, 0x00, 0x3A, 0x00});  // 14 keys
  ASSERT_TRUE(keys_.Push({0, 0x2A, 0, 1}));  // Shift: a modifier, so no typematic repeat follows
  control_.machine_ready = true;
  const auto start = std::chrono::steady_clock::now();
  Start();
  const auto handler_runs = [&] {
    std::lock_guard lock(machine_mutex_);
    return machine_->ReadMemory(kHandlerRuns);
  };
  ASSERT_TRUE(WaitUntil([&] { return handler_runs() == 1 && keys_.Size() == 0; }));
  ASSERT_TRUE(keys_.Push({0, 0x1E, 0, 1}));
  std::this_thread::sleep_for(50ms);
  // A guest that leaves the buffer standing still gets the key after a quarter of a second.
  if (keys_.Size() != 1) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  std::lock_guard lock(machine_mutex_);
  EXPECT_EQ(machine_->GetPicISR() & 0x02, 0x02);
}

// Steps asked for while paused all run, also beyond one slice of 2,000 ticks, and nothing
// else runs.
TEST_F(EmulationThreadTest, EveryQueuedStepRunsWhilePaused) {
  control_.paused = true;
  control_.machine_ready = true;
  control_.pending_steps = 5001;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Ticks() == 5001; })) << Ticks();
  EXPECT_TRUE(StaysAt(5001));
  EXPECT_TRUE(control_.steps_done);
  EXPECT_EQ(control_.pending_steps, 0u);
}

TEST_F(EmulationThreadTest, ABreakpointStopsBeforeItsInstructionAndResumingStepsOverIt) {
  SetBreakpoint(kLoopJmp);
  control_.machine_ready = true;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return control_.breakpoint_hit.load(); }));
  ExecutionStop stop = TakeExecutionStop(control_);
  EXPECT_TRUE(stop.breakpoint);
  EXPECT_EQ(stop.address, kLoopJmp);
  EXPECT_TRUE(control_.paused);
  EXPECT_EQ(LinearCsIp(), kLoopJmp);
  const uint64_t first = Ticks();
  EXPECT_TRUE(StaysAt(first));

  // Resumed, the machine runs the jump and stops at it again one loop (four ticks) later.
  control_.paused = false;
  ASSERT_TRUE(WaitUntil([&] { return control_.breakpoint_hit.load(); }));
  stop = TakeExecutionStop(control_);
  EXPECT_EQ(stop.address, kLoopJmp);
  EXPECT_EQ(Ticks(), first + 4);

  // A remote single step moves past it too.
  control_.pending_steps = 1;
  ASSERT_TRUE(WaitUntil([&] { return Ticks() == first + 5; }));
  EXPECT_EQ(LinearCsIp(), kLoopInc);
  EXPECT_FALSE(control_.breakpoint_hit);
}

// A watchpoint hit keeps the machine paused while the GUI thread goes on handing over its
// paused state once per iteration, until the GUI thread resumes it.
TEST_F(EmulationThreadTest, AWriteWatchpointHitStaysPaused) {
  uint32_t id = 0;
  ASSERT_TRUE(watchpoints_.Add(kCounter, 2, RemoteWatchpointMode::kWrite, false, id));
  control_.machine_ready = true;
  Start();
  GuiPausedState gui;
  ExecutionStop stop;
  ASSERT_TRUE(WaitUntil([&] {
    stop = SyncPausedState(control_, gui);
    return stop.watchpoint;
  }));
  // The tick that wrote counts: the machine stands after the INC.
  EXPECT_EQ(stop.address, kLoopInt);
  EXPECT_EQ(LinearCsIp(), kLoopInt);
  EXPECT_TRUE(gui.paused);
  const uint64_t ticks = Ticks();
  const uint16_t counter = Counter();
  for (int i = 0; i < 30; ++i) {
    SyncPausedState(control_, gui);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Ticks(), ticks);
  EXPECT_EQ(Counter(), counter);
  EXPECT_EQ(watchpoints_.Count(), 1u);

  gui.paused = false;
  SyncPausedState(control_, gui);
  ASSERT_TRUE(WaitUntil([&] { return SyncPausedState(control_, gui).watchpoint; }));
  EXPECT_EQ(Counter(), static_cast<uint16_t>(counter + 1));
  EXPECT_EQ(Ticks(), ticks + 4);
}

TEST_F(EmulationThreadTest, AOneShotExecuteWatchpointIsRemovedAtItsHit) {
  uint32_t id = 0;
  ASSERT_TRUE(watchpoints_.Add(kLoopInt, 1, RemoteWatchpointMode::kExecute, true, id));
  control_.machine_ready = true;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return control_.watchpoint_hit.load(); }));
  EXPECT_EQ(TakeExecutionStop(control_).address, kLoopInt);
  EXPECT_EQ(LinearCsIp(), kLoopInt);
  EXPECT_EQ(watchpoints_.Count(), 0u);
}

// A pause that a holder of the machine lock sees (as the debugger's tasks on the GUI thread
// do) ends the run: the thread, waiting for the lock meanwhile, runs no further tick after it,
// whether it runs slices whole or tick by tick for a breakpoint.
TEST_F(EmulationThreadTest, NoTickRunsAfterAPauseSeenUnderTheMachineLock) {
  for (const bool with_breakpoint : {false, true}) {
    SCOPED_TRACE(with_breakpoint ? "checked slices" : "whole slices");
    if (with_breakpoint) SetBreakpoint(0xFFFFF);  // never reached
    control_.stop = false;
    control_.paused = false;
    control_.machine_ready = true;
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Ticks() > 10000; }));
    uint64_t paused_at = 0;
    {
      std::lock_guard lock(machine_mutex_);
      std::this_thread::sleep_for(5ms);  // the thread comes back for the lock and waits
      control_.paused = true;
      paused_at = machine_->tick_count;
    }
    EXPECT_TRUE(StaysAt(paused_at)) << Ticks() - paused_at << " ticks ran after the pause";
    Stop();
  }
}

TEST_F(EmulationThreadTest, PublishesStatusSnapshotsAndSoftwareInterrupts) {
  control_.machine_ready = true;
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<DebugIntTraceEntry> entries;
    int_trace_.CopyRecent(4, entries);
    std::lock_guard lock(control_.snapshot_mutex);
    return control_.snapshot_seq > 1 && entries.size() == 4;
  }));
  EXPECT_GT(control_.status.ticks.load(), 0u);
  EXPECT_EQ(control_.status.text_rows.load(), 25);
  {
    std::lock_guard lock(control_.snapshot_mutex);
    EXPECT_FALSE(control_.shared_snapshot.vram.empty());
  }
  std::vector<DebugIntTraceEntry> entries;
  int_trace_.CopyRecent(4, entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].vector, 0x60);
    EXPECT_EQ(entries[i].target_cs, 0xF000);
    EXPECT_EQ(entries[i].target_ip, 0x0100);
    if (i > 0) {
      EXPECT_EQ(entries[i].count, entries[i - 1].count + 1);
      EXPECT_EQ(entries[i].seq, entries[i - 1].seq + 1);
    }
  }
  // Uncapped, the speed measurement shows the thread running.
  ASSERT_TRUE(WaitUntil([&] { return control_.status.measured_khz.load() > 0; }));
}

// "1 MHz" is a million processor clocks a second, not a million instructions: the loop's
// instructions take several clocks each, so far fewer ticks than clocks run.
TEST_F(EmulationThreadTest, PacedRunsKeepToTheClockRate) {
  control_.uncapped = false;
  control_.tick_rate = 1000000.0;  // 1 MHz
  control_.machine_ready = true;
  const uint64_t clocks_before = Clocks();
  Start();
  std::this_thread::sleep_for(300ms);
  Stop();
  const uint64_t clocks = Clocks() - clocks_before;
  // About 300,000; a slow machine may lag, but never runs ahead by more than what a stall may
  // catch up (0.1 s).
  EXPECT_GT(clocks, 50000u);
  EXPECT_LT(clocks, 450000u);
  EXPECT_LT(Ticks() * 4, clocks) << "the loop takes more than four clocks an instruction";
}

// A target far above what the host reaches: each pass still ends after a few milliseconds of
// host time and takes the input queued meanwhile.
TEST_F(EmulationThreadTest, InputIsTakenAtATargetTheHostCannotReach) {
  control_.uncapped = false;
  control_.tick_rate = 10000e6;  // 10,000 MHz
  control_.machine_ready = true;
  Start();
  std::this_thread::sleep_for(300ms);  // long enough for a pass to run what 0.1 s owes
  KeyboardInputEvent key;
  key.scan = 0x1E;
  key.raw = 1;
  ASSERT_TRUE(keys_.Push(key));
  const auto pushed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return keys_.Size() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, 1s);
}

}  // namespace
}  // namespace quarnix::frontend::gui
