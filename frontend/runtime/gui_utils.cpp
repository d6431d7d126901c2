/*
 * Holds the locked stores that the GUI runtime shares between threads, the text helpers for
 * remote-control replies, and the code that creates hard-disk image files. The debug event ring,
 * the watchpoint table and the breakpoint-toggle queue each guard their state with their own
 * mutex. The remote-control bridge keeps each single request in an atomic that a compare-exchange
 * fills only while it is empty, so a second request is refused rather than written over the first.
 * The port-trace hook turns one port access into an entry in the buffer its context names.
 * Hard-disk images are created under a hidden temporary name, sized, and then renamed into place.
 */
#include "frontend/runtime/gui_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "devices/hard_disk_device.h"
#include "frontend/runtime/options.h"
#include "utils/utf8.h"

namespace quarnix::frontend::gui {

// ---- event ring ----

void DebugEventTraceBuffer::CopyAfterSeq(uint64_t after, uint64_t max,
                                         std::vector<DebugEventTraceEntry>& out) const {
  // Walks from head_, the oldest entry, toward the newest and keeps those whose seq exceeds
  // `after`, stopping after `max`. For example, with seqs 3..10 held, after=5 and max=2, out gets
  // 6 and 7.
  std::lock_guard lock(mutex_);
  out.clear();
  out.reserve(max < count_ ? static_cast<size_t>(max) : count_);
  for (size_t i = 0; i < count_ && out.size() < max; ++i) {
    // Wrapping by masking with kCapacity - 1 requires kCapacity to be a power of two.
    const DebugEventTraceEntry& e = entries_[(head_ + i) & (kCapacity - 1)];
    if (e.seq > after) out.push_back(e);
  }
}

uint64_t DebugEventTraceBuffer::DroppedCount() const {
  std::lock_guard lock(mutex_);
  // The total pushed is taken as next_seq_ - 1, so sequence numbers start at 1. With 1000 pushed
  // and 256 held, 744 were dropped.
  const uint64_t pushed = next_seq_ - 1;
  return count_ < pushed ? pushed - count_ : 0;
}

uint64_t DebugEventTraceBuffer::LatestSeq() const {
  std::lock_guard lock(mutex_);
  // The newest entry sits count_ - 1 places after head_. An empty ring reports 0 here and in
  // OldestSeq.
  return count_ == 0 ? 0 : entries_[(head_ + count_ - 1) & (kCapacity - 1)].seq;
}

uint64_t DebugEventTraceBuffer::OldestSeq() const {
  std::lock_guard lock(mutex_);
  return count_ == 0 ? 0 : entries_[head_].seq;
}

namespace {

struct EventKindName {
  DebugEventTraceKind kind;
  const char* text;
};
// This one table serves both the parse and the print direction, so a kind and its name cannot
// drift apart.
constexpr EventKindName kEventKindNames[] = {
    {DebugEventTraceKind::kIrq, "irq"},
    {DebugEventTraceKind::kInt, "int"},
    {DebugEventTraceKind::kIntReturn, "int_return"},
    {DebugEventTraceKind::kFault, "fault"},
    {DebugEventTraceKind::kInt13, "int13"},
    {DebugEventTraceKind::kIo, "io"},
};

}  // namespace

// On unknown text this returns false and leaves `out` unchanged.
bool ParseDebugEventTraceKind(const std::string& text, DebugEventTraceKind& out) {
  for (const EventKindName& n : kEventKindNames) {
    if (text == n.text) {
      out = n.kind;
      return true;
    }
  }
  return false;
}

const char* DebugEventTraceKindToString(DebugEventTraceKind kind) {
  for (const EventKindName& n : kEventKindNames) {
    if (kind == n.kind) return n.text;
  }
  return "unknown";
}

// ---- watchpoints ----

RemoteWatchpointMode ParseRemoteWatchpointMode(const std::string& text) {
  if (text == "write") return RemoteWatchpointMode::kWrite;
  if (text == "execute") return RemoteWatchpointMode::kExecute;
  // Any other text, including an empty one, gives kNone, which Add refuses.
  return RemoteWatchpointMode::kNone;
}

const char* RemoteWatchpointModeToString(RemoteWatchpointMode mode) {
  switch (mode) {
    case RemoteWatchpointMode::kWrite:
      return "write";
    case RemoteWatchpointMode::kExecute:
      return "execute";
    default:
      return "none";
  }
}

bool DebugWatchpointState::Add(uint32_t address, uint32_t size, RemoteWatchpointMode mode,
                               bool once, uint32_t& id) {
  // The arguments are checked before the lock is taken. A zero size, one over kMaxSize, or the
  // kNone mode adds nothing.
  if (size < 1 || size > kMaxSize || mode == RemoteWatchpointMode::kNone) return false;
  std::lock_guard lock(mutex_);
  if (count_ >= kMaxEntries) return false;
  // An id is used up only when the add succeeds. The address is cut to its low 24 bits.
  id = next_id_++;
  entries_[count_++] = {id, address & 0xFFFFFFu, size, mode, once};
  return true;
}

bool DebugWatchpointState::RemoveById(uint32_t id) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < count_; ++i) {
    if (entries_[i].id != id) continue;
    // The later entries move down one place, so the table stays packed and keeps its insertion
    // order.
    for (size_t j = i + 1; j < count_; ++j) entries_[j - 1] = entries_[j];
    --count_;
    return true;
  }
  return false;
}

size_t DebugWatchpointState::Clear() {
  std::lock_guard lock(mutex_);
  const size_t n = count_;
  // The entries are not cleared; count_ alone marks what is live. The return value is how many
  // were dropped.
  count_ = 0;
  return n;
}

void DebugWatchpointState::CopyEntries(Entries& out, size_t& count) const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller sees one consistent set even while another
  // thread adds or removes entries.
  for (size_t i = 0; i < count_; ++i) out[i] = entries_[i];
  count = count_;
}

size_t DebugWatchpointState::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool DebugWatchpointState::HasActive() const { return Count() != 0; }

// ---- remote-control bridge ----

RemoteFontMode ParseRemoteFontMode(const std::string& text) {
  if (text == "pixel") return RemoteFontMode::kPixel;
  if (text == "ttf") return RemoteFontMode::kTtf;
  if (text == "ttf-hires") return RemoteFontMode::kTtfHires;
  return RemoteFontMode::kNone;
}

const char* RemoteFontModeToString(RemoteFontMode mode) {
  switch (mode) {
    case RemoteFontMode::kTtf:
      return "ttf";
    case RemoteFontMode::kTtfHires:
      return "ttf-hires";
    default:
      return "pixel";
  }
}

// The limits are written as subtractions so that no unsigned sum can wrap. The request succeeds
// only while count + already_queued + waiting stays within kMaxPendingSteps. With a limit of 100,
// count 30, already_queued 20 and waiting 60, the check compares 60 against 50 and refuses.
bool RemoteControlBridge::QueueStep(uint64_t count, uint64_t already_queued) {
  uint64_t waiting = pending_steps.load();
  do {
    if (count > kMaxPendingSteps || already_queued > kMaxPendingSteps - count ||
        waiting > kMaxPendingSteps - count - already_queued) {
      return false;
    }
  } while (!pending_steps.compare_exchange_weak(waiting, waiting + count));
  return true;
}

bool RemoteControlBridge::QueueFontMode(RemoteFontMode mode) {
  if (mode == RemoteFontMode::kNone) return false;
  RemoteFontMode empty = RemoteFontMode::kNone;
  // The swap succeeds only while the slot still holds kNone, so a mode that has not been taken yet
  // blocks the next one.
  return font_mode.compare_exchange_strong(empty, mode);
}

bool RemoteControlBridge::QueueCpuTargetMhz(double mhz) {
  if (!IsUsableTargetMhz(mhz)) return false;
  // The rate is stored in thousandths of a MHz. A positive rate under 0.001 truncates to 0 and is
  // stored as 1 so that it stays positive. For example, 0.0004 becomes 1, and 33.3339 becomes
  // 33333.
  const auto milli = static_cast<int32_t>(mhz * 1000.0);
  int32_t empty = kNoTargetMhz;
  return target_mhz_milli.compare_exchange_strong(empty, mhz > 0 && milli == 0 ? 1 : milli);
}

bool RemoteControlBridge::QueueExecutionCommand(RemoteExecCommand command) {
  if (command == RemoteExecCommand::kNone) return false;
  RemoteExecCommand empty = RemoteExecCommand::kNone;
  return exec_command.compare_exchange_strong(empty, command);
}

bool RemoteControlBridge::QueueBreakpointToggle(uint32_t address) {
  std::lock_guard lock(toggle_mutex_);
  if (toggle_count_ >= kMaxBreakpointToggles) return false;
  // The next free slot is count_ places past head_, wrapped by modulo, so the capacity need not be
  // a power of two. When the queue is full the toggle is refused.
  breakpoint_toggles_[(toggle_head_ + toggle_count_) % kMaxBreakpointToggles] = address;
  ++toggle_count_;
  return true;
}

bool RemoteControlBridge::PopBreakpointToggle(uint32_t& address) {
  std::lock_guard lock(toggle_mutex_);
  if (toggle_count_ == 0) return false;
  // Toggles come out in the order they were queued.
  address = breakpoint_toggles_[toggle_head_];
  toggle_head_ = (toggle_head_ + 1) % kMaxBreakpointToggles;
  --toggle_count_;
  return true;
}

size_t RemoteControlBridge::BreakpointToggleFreeSlots() const {
  std::lock_guard lock(toggle_mutex_);
  return kMaxBreakpointToggles - toggle_count_;
}

// ---- port trace ----

void GuiIoTraceHook(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width,
                    uint16_t cs, uint16_t ip, uint8_t opcode, uint64_t tick,
                    void* context) noexcept {
  // A missing context or buffer turns the access into a no-op, and the port access itself is not
  // affected.
  auto* c = static_cast<IoTraceContext*>(context);
  if (c == nullptr || c->buffer == nullptr) return;
  DebugIoTraceEntry e;
  e.tick = tick;
  e.port = port;
  e.value = value;
  e.width = width;
  e.cs = cs;
  e.ip = ip;
  e.opcode = opcode;
  e.write = is_write;
  e.unmapped = unhandled;
  // The hook is noexcept, so any exception from Push must be caught here rather than escape.
  try {
    c->buffer->Push(e);
  } catch (...) {
    // A failed lock loses one trace entry; the guest's port access goes on.
  }
}

// ---- text of the remote-control replies ----

namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, uint8_t code) {
  out += "\\u00";
  AppendHexDigits(out, code, 2);
}

// How EscapeJsonBytes writes a byte besides as itself.
bool EscapedWithBackslash(uint8_t c) { return c == '"' || c == '\\'; }
bool EscapedAsCode(uint8_t c) { return c < 0x20 || c >= 0x80; }

}  // namespace

// Writes `digits` uppercase nibbles, most significant first, and drops any higher bits. For
// example, 0x1A with 2 digits gives "1A", and 0x123 with 2 digits gives "23".
void AppendHexDigits(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kUpperHexDigits[(value >> shift) & 0xF];
  }
}

std::string Hex2(uint8_t value) {
  std::string text;
  AppendHexDigits(text, value, 2);
  return text;
}

std::string Hex4(uint16_t value) {
  std::string text;
  AppendHexDigits(text, value, 4);
  return text;
}

std::string Hex24(uint32_t value) {
  std::string text;
  // The value is masked to 24 bits so that exactly six digits describe it.
  AppendHexDigits(text, value & 0xFFFFFFu, 6);
  return text;
}

std::string BytesToHex(const std::vector<uint8_t>& bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  AppendBytesHex(text, bytes.data(), bytes.size());
  return text;
}

void AppendBytesHex(std::string& out, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) AppendHexDigits(out, bytes[i], 2);
}

size_t EscapedJsonBytesLength(std::string_view bytes) {
  size_t length = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    length += EscapedWithBackslash(c) ? 2 : EscapedAsCode(c) ? 6 : 1;
  }
  return length;
}

void AppendEscapedJsonBytes(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    if (EscapedWithBackslash(c)) {
      out += '\\';
      out += ch;
    } else if (EscapedAsCode(c)) {
      AppendUnicodeEscape(out, c);
    } else {
      out += ch;
    }
  }
}

std::string EscapeJsonBytes(const std::string& bytes) {
  std::string escaped;
  escaped.reserve(bytes.size() + 8);
  AppendEscapedJsonBytes(escaped, bytes);
  return escaped;
}

// Unlike EscapeJsonBytes, this passes well-formed UTF-8 sequences through whole.
std::string EscapeJsonString(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      AppendUnicodeEscape(escaped, c);
      ++i;
    } else if (const size_t length = utils::Utf8SequenceLength(text, i); length > 0) {
      escaped.append(text, i, length);
      i += length;
    } else {
      AppendUnicodeEscape(escaped, c);
      ++i;
    }
  }
  return escaped;
}

// ---- hard-disk image files ----

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kCylinderBytes =
    uint64_t{devices::HardDiskDevice::kSectorsPerCylinder} * devices::kSectorBytes;

enum class ExistingPath { kMissing, kUsable, kTooSmall, kDanglingLink, kUnknown };

// fs::status follows links, so a link is judged by the file it points at.
ExistingPath CheckExistingPath(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // The not-found case is tested before `ec`, because status sets `ec` for a missing path too.
  if (status.type() == fs::file_type::not_found) {
    // A link to nothing: an image made under the link's own name would replace the link.
    std::error_code link_ec;
    return fs::is_symlink(fs::symlink_status(path, link_ec)) ? ExistingPath::kDanglingLink
                                                             : ExistingPath::kMissing;
  }
  if (ec) return ExistingPath::kUnknown;
  // A device, folder or other non-regular file passes this check unsized.
  if (!fs::is_regular_file(status)) return ExistingPath::kUsable;  // the attach decides
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return ExistingPath::kUnknown;
  // A regular file shorter than one cylinder is refused.
  return size < kCylinderBytes ? ExistingPath::kTooSmall : ExistingPath::kUsable;
}

bool ReportExisting(const fs::path& path, ExistingPath existing, std::string& error) {
  switch (existing) {
    case ExistingPath::kUsable:
      return true;
    case ExistingPath::kTooSmall:
      error = "hdimg file is smaller than one cylinder (516096 bytes)";
      return false;
    case ExistingPath::kDanglingLink: {
      std::error_code ec;
      error = "hdimg path is a symbolic link to a missing file: " + fs::read_symlink(path, ec).string();
      return false;
    }
    default:
      error = "failed to check hdimg path";
      return false;
  }
}

// A new hidden file beside `target`, created exclusively with the usual permissions (0666 less
// the umask); -1 when none can be made.
int CreateHiddenTemp(const fs::path& target, fs::path& temp) {
  // The serial is shared by all callers, so two threads in one process get different names.
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target.parent_path() / ("." + target.filename().string() + "." +
                                   std::to_string(getpid()) + "." +
                                   std::to_string(serial.fetch_add(1)) + ".tmp");
    // O_EXCL never opens an existing file. Only EEXIST leads to another name; any other error
    // returns -1 at once.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool EnsureHardDiskImage(const std::string& path, uint32_t size_mb, std::string& error,
                         bool* created) {
  // This is reset first so that every failure path leaves it false.
  if (created != nullptr) *created = false;
  if (path.empty()) {
    error = "empty path";
    return false;
  }
  const fs::path target(path);
  const ExistingPath existing = CheckExistingPath(target);
  // Any existing or unreadable path ends here. No new file is made over it.
  if (existing != ExistingPath::kMissing) return ReportExisting(target, existing, error);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      error = "failed to create hdimg parent directories";
      return false;
    }
  }
  // The image is sized under a hidden name and renamed into place, so its own name never
  // shows a file shorter than asked, even when the disk fills up or the process ends midway.
  fs::path temp;
  const int fd = CreateHiddenTemp(target, temp);
  if (fd < 0) {
    error = "failed to create hdimg file";
    return false;
  }
  // The last byte written gives the file its length; the zeros before it cost no disk space
  // until the guest writes them, where the file system supports that.
  const uint64_t bytes = uint64_t{size_mb == 0 ? 1u : size_mb} * 1024 * 1024;
  const bool sized = pwrite(fd, "", 1, static_cast<off_t>(bytes - 1)) == 1;
  // The close result is checked as well, since a failed close can mean the file was not fully
  // written. In either case the temporary file is removed.
  if (close(fd) != 0 || !sized) {
    unlink(temp.c_str());
    error = "failed to size hdimg file";
    return false;
  }
  // Never over a file that appeared meanwhile: an existing image is not replaced.
  int renamed = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  // If renameat2 refuses the flag with EINVAL, a plain rename is tried instead.
  if (renamed != 0 && errno == EINVAL) renamed = rename(temp.c_str(), target.c_str());
  if (renamed != 0) {
    const int rename_errno = errno;
    unlink(temp.c_str());
    // When an image appeared under the target name meanwhile, it is judged as if it had been there
    // from the start. A usable one counts as success, with `created` left false.
    if (rename_errno == EEXIST) return ReportExisting(target, CheckExistingPath(target), error);
    error = "failed to create hdimg file";
    return false;
  }
  if (created != nullptr) *created = true;
  return true;
}

// The caller does not learn whether the image was newly made.
bool EnsureDefaultHardDiskImage(const std::string& path, std::string& error) {
  constexpr uint32_t kDefaultSizeMb = 200;
  return EnsureHardDiskImage(path, kDefaultSizeMb, error);
}

}  // namespace quarnix::frontend::gui
