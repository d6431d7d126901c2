#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Debug state shared between the emulation thread, the GUI thread and the HTTP workers: the
// trace rings, the watchpoint list and the remote-control request slots. Each object has its
// own lock, held for the whole of one operation and never together with another lock of this
// file; none of them calls out or allocates while recording.

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// ---- trace entries ----

struct DebugIoTraceEntry {
  uint64_t seq = 0;
  uint64_t tick = 0;
  uint16_t port = 0;
  uint8_t value = 0;
  uint8_t width = 8;  // bits; the bus reports 8 for every port access
  uint16_t cs = 0;
  uint16_t ip = 0;
  uint8_t opcode = 0;
  bool write = false;
  bool unmapped = false;  // no device claims the port
};

struct DebugIntTraceEntry {
  uint64_t seq = 0;
  uint64_t tick = 0;
  uint64_t count = 0;  // the CPU's running number of this software interrupt
  uint8_t vector = 0;
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, ds = 0, es = 0, ss = 0, sp = 0;
  uint16_t cs = 0, ip = 0;                // the interrupting code
  uint16_t target_cs = 0, target_ip = 0;  // the handler, or where the guest resumed if hooked
  bool hooked = false;                    // served in the host; the guest handler was not entered
  uint64_t return_seq = 0;                // matching return record, 0 when none
  uint8_t return_vector = 0;
  uint16_t return_caller_cs = 0, return_caller_ip = 0;
  uint16_t return_resume_cs = 0, return_resume_ip = 0;
};

struct DebugIrqTraceEntry {
  uint64_t seq = 0;
  uint64_t tick = 0;
  uint64_t count = 0;
  uint8_t vector = 0;
  uint16_t cs = 0, ip = 0;  // the interrupted code
  uint64_t pending_count = 0;
};

struct DebugFaultTraceEntry {
  uint64_t seq = 0;
  uint64_t tick = 0;
  uint64_t count = 0;
  uint8_t vector = 0;
  uint16_t error_code = 0;
  uint16_t cs = 0, ip = 0;
  uint8_t opcode = 0;
  bool pushes_error_code = false;
  bool delivery_failed = false;
  bool shutdown = false;
};

enum class DebugEventTraceKind : uint8_t {
  kIrq = 0,
  kInt = 1,
  kIntReturn = 2,
  kFault = 3,
  kInt13 = 4,
  kIo = 5,
};

// A general event record for diagnostics; the runtime itself records none.
struct DebugEventTraceEntry {
  uint64_t seq = 0;
  uint64_t tick = 0;
  DebugEventTraceKind kind = DebugEventTraceKind::kIrq;
  uint16_t cs = 0, ip = 0;
  uint32_t value = 0;
};

// ---- trace rings ----

// The newest N entries of one kind (N a power of two). Push numbers each entry from 1 on;
// numbering continues across Clear, so a reader can tell overwritten entries from the gaps.
template <typename Entry, size_t N>
class DebugTraceRing {
  static_assert((N & (N - 1)) == 0, "ring sizes are powers of two");

 public:
  using EntryType = Entry;
  static constexpr size_t kCapacity = N;

  void Push(const Entry& entry) { Store(entry); }

  // Returns how many entries were dropped.
  size_t Clear() {
    std::lock_guard lock(mutex_);
    const size_t dropped = count_;
    head_ = 0;
    count_ = 0;
    return dropped;
  }

  // The newest min(max, kept) entries, oldest first.
  void CopyRecent(uint64_t max, std::vector<Entry>& out) const {
    std::lock_guard lock(mutex_);
    out.clear();
    const size_t n = max < count_ ? static_cast<size_t>(max) : count_;
    out.reserve(n);
    for (size_t i = count_ - n; i < count_; ++i) out.push_back(entries_[(head_ + i) & (N - 1)]);
  }

 protected:
  Entry Store(const Entry& entry) {
    std::lock_guard lock(mutex_);
    Entry& slot = entries_[(head_ + count_) & (N - 1)];
    slot = entry;
    slot.seq = next_seq_++;
    if (count_ < N) {
      ++count_;
    } else {
      head_ = (head_ + 1) & (N - 1);
    }
    return slot;
  }

  mutable std::mutex mutex_;
  std::array<Entry, N> entries_{};
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t next_seq_ = 1;
};

class DebugIoTraceBuffer : public DebugTraceRing<DebugIoTraceEntry, 256> {};
class DebugIntTraceBuffer : public DebugTraceRing<DebugIntTraceEntry, 128> {};
class DebugIrqTraceBuffer : public DebugTraceRing<DebugIrqTraceEntry, 128> {};
class DebugFaultTraceBuffer : public DebugTraceRing<DebugFaultTraceEntry, 128> {};

class DebugEventTraceBuffer : public DebugTraceRing<DebugEventTraceEntry, 512> {
 public:
  // Returns the entry as stored, with its sequence number.
  DebugEventTraceEntry Push(const DebugEventTraceEntry& entry) { return Store(entry); }
  // Kept entries with a sequence number above `after`, oldest first, at most `max`.
  void CopyAfterSeq(uint64_t after, uint64_t max, std::vector<DebugEventTraceEntry>& out) const;
  // Entries pushed but no longer kept (overwritten or cleared).
  uint64_t DroppedCount() const;
  uint64_t LatestSeq() const;  // 0 when empty
  uint64_t OldestSeq() const;  // 0 when empty
};

bool ParseDebugEventTraceKind(const std::string& text, DebugEventTraceKind& out);
const char* DebugEventTraceKindToString(DebugEventTraceKind kind);

// ---- watchpoints ----

enum class RemoteWatchpointMode : uint8_t { kNone = 0, kWrite = 1, kExecute = 2 };

RemoteWatchpointMode ParseRemoteWatchpointMode(const std::string& text);
const char* RemoteWatchpointModeToString(RemoteWatchpointMode mode);

struct DebugWatchpointEntry {
  uint32_t id = 0;
  uint32_t address = 0;  // 24-bit linear guest address
  uint32_t size = 0;     // 1..64 bytes
  RemoteWatchpointMode mode = RemoteWatchpointMode::kNone;
  bool once = false;  // removed at its first hit
};

// Up to 16 watchpoints in the order they were added. Ids start at 1 and are never reused.
class DebugWatchpointState {
 public:
  static constexpr size_t kMaxEntries = 16;
  static constexpr uint32_t kMaxSize = 64;
  using Entries = std::array<DebugWatchpointEntry, kMaxEntries>;

  // False for a size outside 1..64, mode none or a full list.
  bool Add(uint32_t address, uint32_t size, RemoteWatchpointMode mode, bool once, uint32_t& id);
  bool RemoveById(uint32_t id);
  size_t Clear();  // returns how many there were
  // Copies the entries in use to the front of `out`; the places after `count` are untouched.
  void CopyEntries(Entries& out, size_t& count) const;
  size_t Count() const;
  bool HasActive() const;

 private:
  mutable std::mutex mutex_;
  Entries entries_{};
  size_t count_ = 0;
  uint32_t next_id_ = 1;
};

// ---- remote-control bridge ----

enum class RemoteFontMode : uint8_t { kNone = 0, kPixel = 1, kTtf = 2, kTtfHires = 3 };
enum class RemoteExecCommand : uint8_t { kNone = 0, kPause = 1, kContinue = 2 };

RemoteFontMode ParseRemoteFontMode(const std::string& text);
// "ttf", "ttf-hires", or "pixel" for every other value.
const char* RemoteFontModeToString(RemoteFontMode mode);

// Requests from HTTP workers that need no machine access, posted without waiting and taken
// by the GUI thread once per main-loop iteration. Each atomic slot is a one-place mailbox: a
// post succeeds only into an empty slot, and the GUI thread takes a slot by exchanging its
// empty value in (steps add up instead and are all taken at once). Breakpoint toggles wait
// in a 64-place queue of their own.
class RemoteControlBridge {
 public:
  static constexpr int32_t kNoTargetMhz = -1;  // empty value of target_mhz_milli
  // Steps that may wait at once, here and in the emulation thread: each runs a tick even while
  // the machine is paused, so without a bound queued steps could run the machine for minutes.
  static constexpr uint64_t kMaxPendingSteps = 1'000'000;
  static constexpr size_t kMaxBreakpointToggles = 64;

  std::atomic<uint64_t> pending_steps{0};
  std::atomic<RemoteFontMode> font_mode{RemoteFontMode::kNone};
  std::atomic<int32_t> target_mhz_milli{kNoTargetMhz};  // thousandths of a MHz; 0 uncapped
  std::atomic<RemoteExecCommand> exec_command{RemoteExecCommand::kNone};

  // Adds `count` steps; false, with nothing added, when they, the steps waiting here and
  // `already_queued` (those handed on to the emulation thread) would pass kMaxPendingSteps.
  bool QueueStep(uint64_t count, uint64_t already_queued = 0);
  bool QueueFontMode(RemoteFontMode mode);
  // Refused when not a number or outside 0..10,000 MHz; a speed above 0 but below a thousandth
  // of a MHz is a thousandth (0 would run uncapped).
  bool QueueCpuTargetMhz(double mhz);
  bool QueueExecutionCommand(RemoteExecCommand command);
  // False when 64 toggles are already waiting.
  bool QueueBreakpointToggle(uint32_t address);
  // The oldest waiting toggle; false (and `address` untouched) when none waits.
  bool PopBreakpointToggle(uint32_t& address);
  size_t BreakpointToggleFreeSlots() const;

 private:
  mutable std::mutex toggle_mutex_;
  std::array<uint32_t, kMaxBreakpointToggles> breakpoint_toggles_{};
  size_t toggle_head_ = 0;
  size_t toggle_count_ = 0;
};

// ---- port trace ----

// What the port-trace hook is given; only the buffer is used.
struct IoTraceContext {
  DebugIoTraceBuffer* buffer = nullptr;
  machine::Machine* machine = nullptr;
};

// The bus's port-trace hook (Bus::IoTraceHook): appends one entry to the context's buffer. Runs
// on the thread that runs the machine, under the machine lock.
void GuiIoTraceHook(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width,
                    uint16_t cs, uint16_t ip, uint8_t opcode, uint64_t tick,
                    void* context) noexcept;

// ---- text of the remote-control replies ----

// Upper-case, zero-padded, without prefix: Hex2(10) is "0A", Hex4(0xABC) is "0ABC", Hex24 the
// low 24 bits in six digits.
std::string Hex2(uint8_t value);
std::string Hex4(uint16_t value);
std::string Hex24(uint32_t value);
// Appends the low `digits` hex digits of `value`, upper case, zero-padded.
void AppendHexDigits(std::string& out, uint32_t value, int digits);
// Two upper-case digits per byte, in order, without separators: {00h, ABh} is "00AB".
std::string BytesToHex(const std::vector<uint8_t>& bytes);
void AppendBytesHex(std::string& out, const uint8_t* bytes, size_t size);

// The text made fit to stand between the double quotes of a JSON string: backslash and quote
// get a backslash, control characters become \u00XX (upper-case digits), valid UTF-8 passes
// unchanged, and every other byte becomes the character of the same number (\u0080 to
// \u00FF), so that guest text with bytes of 80h and above keeps its byte values and the
// reply stays valid JSON.
std::string EscapeJsonString(const std::string& text);
// Guest or disk bytes made fit to stand between the double quotes of a JSON string, one exact
// and reversible character per byte: each byte becomes the character of the same number (bytes
// of 80h and above U+0080 to U+00FF, control characters \u00XX, quote and backslash escaped),
// whether or not the bytes happen to form UTF-8. Reading each character's code back gives the
// bytes.
std::string EscapeJsonBytes(const std::string& bytes);
// The length of what EscapeJsonBytes makes of `bytes`, and that text appended to `out`, for a
// reply measured before it is written.
size_t EscapedJsonBytesLength(std::string_view bytes);
void AppendEscapedJsonBytes(std::string& out, std::string_view bytes);

// ---- hard-disk image files ----

// Makes sure a hard-disk image file exists before it is attached. A missing file is created
// zero-filled with `size_mb` MiB (1 when 0), its missing folders first; it appears under its
// name only at its full size, so a failed creation leaves nothing behind. An existing image is
// never resized or rewritten, but a regular file smaller than one cylinder (16 heads of 63
// sectors, 516,096 bytes) is refused: no guest can use it, and it is most likely what remains
// of an image whose creation failed. Another kind of path (a folder) is left to the attach.
// A symbolic link to a missing file is refused too, rather than replaced by a new image.
// False with one of "empty path", "failed to check hdimg path", "failed to create hdimg parent
// directories", "failed to create hdimg file", "failed to size hdimg file", "hdimg file is
// smaller than one cylinder (516096 bytes)" or "hdimg path is a symbolic link to a missing
// file: " and the link's target. `created`, when given, tells whether this call
// created the file.
bool EnsureHardDiskImage(const std::string& path, uint32_t size_mb, std::string& error,
                         bool* created = nullptr);
// The same with the default size, 200 MiB.
bool EnsureDefaultHardDiskImage(const std::string& path, std::string& error);

}  // namespace quarnix::frontend::gui
