// Drive A: what it holds, attaching a host image file and ejecting it. The machine writes the
// guest's changes of the image it holds back into that image's file before it lets it go; when
// that write fails the image stays in the drive, and the request says so with the machine's
// own error text.

#include <string>

#include "frontend/remote/runtime_http_env.h"
#include "frontend/remote/runtime_http_json.h"

namespace quarnix::frontend::gui {

namespace {

using machine::Machine;

// The machine's text of a write-back that failed during this request, if one did.
bool WriteBackFailed(const Machine& m, uint64_t failures_before, std::string& error_out) {
  if (m.GetDiskWriteFailureCount() == failures_before) return false;
  error_out = m.GetLastDiskWriteError();
  return true;
}

}  // namespace

Server::FloppyInfoHandler MakeFloppyInfoHandler(const RuntimeHttpEnv& env) {
  return [env](std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      Machine::FloppyInfo info;
      const bool present = m.GetFloppyInfo(info);
      if (!present) info = Machine::FloppyInfo{};
      JsonText json;
      json.Object()
          .Bool("ok", true)
          .Bool("machine_ready", true)
          .Plain("namespace", "floppy")
          .Bool("present", present)
          .Bool("attached", present)
          .Array("endpoints")
          .Plain(nullptr, "GET /api/v1/floppy")
          .Plain(nullptr, "POST /api/v1/floppy/attach?path=...&read_only=0|1")
          .Plain(nullptr, "POST /api/v1/floppy/eject")
          .End()
          .Bool("read_only", info.read_only)
          .Str("image_path", info.path)
          .Num("size_bytes", info.size_bytes)
          .Num("sector_count", info.sector_count)
          .Num("bytes_per_sector", info.bytes_per_sector);
      json_out = json.End().Take();
      return true;
    });
  };
}

Server::FloppyAttachHandler MakeFloppyAttachHandler(const RuntimeHttpEnv& env) {
  return [env](const std::string& path, bool read_only, std::string& json_out,
               std::string& error_out) {
    return RunOnReadyMachine(env, error_out, [&](Machine& m) {
      if (path.empty()) return Fail(error_out, "path is empty");
      // Opening the named host file is what this request is for (the port is local and checks
      // Host and Origin). The machine reads regular files only, of one of the floppy sizes, and
      // never waits on the path: a folder, a device or a FIFO is refused.
      const uint64_t failures = m.GetDiskWriteFailureCount();
      if (!m.AttachFloppyImage(path, read_only)) {
        if (WriteBackFailed(m, failures, error_out)) return false;
        return Fail(error_out, "failed to attach floppy image");
      }
      if (env.context.floppy_path != nullptr) *env.context.floppy_path = path;
      Machine::FloppyInfo info;
      if (!m.GetFloppyInfo(info)) {
        return Fail(error_out, "floppy attach succeeded but drive info is unavailable");
      }
      json_out = JsonText()
                     .Object()
                     .Bool("ok", true)
                     .Bool("accepted", true)
                     .Bool("present", true)
                     .Bool("attached", true)
                     .Bool("read_only", info.read_only)
                     .Str("image_path", info.path)
                     .Num("size_bytes", info.size_bytes)
                     .Num("sector_count", info.sector_count)
                     .Num("bytes_per_sector", info.bytes_per_sector)
                     .End()
                     .Take();
      return true;
    });
  };
}

Server::FloppyEjectHandler MakeFloppyEjectHandler(const RuntimeHttpEnv& env) {
  return [env](std::string& json_out, std::string& error_out) {
    return RunOnReadyMachine(env, error_out, [&](Machine& m) {
      const uint64_t failures = m.GetDiskWriteFailureCount();
      m.EjectFloppy();
      if (m.HasFloppy()) {
        // The guest's changes could not be written back, so the image is still in the drive.
        if (!WriteBackFailed(m, failures, error_out)) error_out = "failed to eject floppy image";
        return false;
      }
      if (env.context.floppy_path != nullptr) env.context.floppy_path->clear();
      json_out = R"({"ok":true,"accepted":true,"present":false,"attached":false})";
      return true;
    });
  };
}

}  // namespace quarnix::frontend::gui
