#pragma once

// The "emu-core" thread: every guest instruction of the windowed front end runs here. Per pass
// it injects queued host input, runs pending remote single steps and then, paced, the processor
// clocks that the target speed owes (ClockPacer: N MHz is N million clocks a second), in slices
// of at most 2,000 ticks under the machine lock, for at most a few milliseconds of host time;
// after each slice it publishes the status record, the interrupt and fault trace entries and,
// at most every 4 ms, a display snapshot. While breakpoints or watchpoints are set it checks
// them around every tick. A paced pass runs once a millisecond of guest time is owed; until
// then, and with nothing to do, the thread waits for input, a step request or the stop
// request.

#include <cstdint>
#include <mutex>

#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/input_rings.h"
#include "frontend/runtime/runtime_logging.h"
#include "frontend/runtime/runtime_state.h"

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// What the thread works on; RunGui owns all of it and it outlives the thread.
struct EmuCoreContext {
  machine::Machine* machine = nullptr;
  MachineMutex* machine_mutex = nullptr;
  EmuRunControl* control = nullptr;
  KeyboardInputRing* key_ring = nullptr;
  MouseInputRing* mouse_ring = nullptr;
  DebugWatchpointState* watchpoints = nullptr;
  DebugIrqTraceBuffer* irq_trace = nullptr;
  DebugIntTraceBuffer* int_trace = nullptr;
  DebugFaultTraceBuffer* fault_trace = nullptr;
  bool verbose_log = false;  // log key releases dropped for want of a scan code
  RuntimeLogger logger;      // may be empty
};

// The body of the "emu-core" thread; returns once the stop flag is set.
void EmuCoreLoop(const EmuCoreContext& context);

// Copies the machine figures of the status record (all but the measured speed). The caller
// holds the machine lock.
void PublishEmuStatus(const machine::Machine& machine, RuntimeEmuStatus& status);

// A stop of the run the GUI thread has not taken yet.
struct ExecutionStop {
  bool breakpoint = false;
  bool watchpoint = false;
  uint32_t address = 0;  // linear CS:IP where the run stopped
};

// Takes (and clears) the pending stop.
ExecutionStop TakeExecutionStop(EmuRunControl& control);

// The paused state as the GUI thread keeps it; `paused` is the variable the runtime actions
// and event processing point at.
struct GuiPausedState {
  bool paused = false;
  bool paused_by_breakpoint = false;
  bool handed_over = false;  // the value last given to the emulation thread
};

// Once per main-loop iteration: takes a pending stop, which pauses the GUI state (marked as
// paused by a breakpoint, for watchpoints too), then hands the paused state to the emulation
// thread when it changed. The thread's own stop is therefore never undone before the GUI
// thread has seen it: the machine stays paused until it is resumed. Returns the stop taken.
ExecutionStop SyncPausedState(EmuRunControl& control, GuiPausedState& gui);

}  // namespace quarnix::frontend::gui
