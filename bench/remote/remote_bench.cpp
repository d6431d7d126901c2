// Latency of the HTTP control port against the running windowed front end (the quarnix_gui
// entry, --target-mhz 0): a client on loopback with one kept-alive connection times each round
// trip of
//   1. a register read (GET gdb/registers) while the guest runs uncapped;
//   2. a 256-byte memory read (GET memory/dbg/read) while the guest runs uncapped;
//   3. the evaluation of a small expression (POST dbg/eval), which needs the guest paused;
// and prints the median and the 99th percentile of each. The guest is a ROM that loops for
// ever (a memory write and a port read per loop); the window draws its frames meanwhile.
//
//   remote_bench [requests] [--offscreen]    defaults: 2000 requests each, a real window

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/runtime/frontend_gui_entrypoints.h"
#include "tests/support/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// From the reset vector: CLI, DS = 0, then for ever INC WORD [0500h], IN AL, 61h.
std::vector<char> LoopRom() {
  std::vector<char> rom(0x10000, static_cast<char>(0x90));
  const unsigned char code[] = {
      0xFA,                    // 0000 cli
      0x31, 0xC0,              // 0001 xor ax, ax
      0x8E, 0xD8,              // 0003 mov ds, ax
      0xFF, 0x06, 0x00, 0x05,  // 0005 inc word [0500h]
      0xE4, 0x61,              // 0009 in al, 61h
      0xEB, 0xF8,              // 000B jmp 0005h
  };
  std::copy(std::begin(code), std::end(code), rom.begin());
  const unsigned char reset[] = {0xEA, 0x00, 0x00, 0x00, 0xF0};  // jmp F000:0000
  std::copy(std::begin(reset), std::end(reset), rom.begin() + 0xFFF0);
  return rom;
}

struct Series {
  std::string name;
  std::vector<double> ms;
  int failures = 0;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::max<size_t>(rank, 1) - 1];
}

Series Measure(const std::string& name, int count,
               const std::function<httplib::Result()>& request) {
  Series s{name, {}, 0};
  s.ms.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const httplib::Result r = request();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r || r->status != 200) {
      ++s.failures;
      continue;
    }
    s.ms.push_back(ms);
  }
  return s;
}

bool Paused(httplib::Client& client) {
  const httplib::Result r = client.Get("/api/v1/cpu/dbg/state");
  return r && r->status == 200 && r->body.find("\"paused\":true") != std::string::npos;
}

// The client: waits for the port, measures, then ends the front end's run.
void RunClient(int port, int count, std::vector<Series>& results, bool& ready) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as curl does: a POST's body is not held back
  client.set_read_timeout(std::chrono::seconds(10));
  for (int i = 0; i < 400 && !ready; ++i) {
    const httplib::Result r = client.Get("/api/v1/health");
    ready = r && r->status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the guest well under way
    results.push_back(Measure("register read, guest running", count,
                              [&] { return client.Get("/api/v1/gdb/registers"); }));
    results.push_back(
        Measure("256-byte memory read, guest running", count,
                [&] { return client.Get("/api/v1/memory/dbg/read?address=0x400&size=256"); }));
    client.Post("/api/v1/gdb/pause");
    for (int i = 0; i < 200 && !Paused(client); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string expr =
        R"({"expr":{"op":"add","args":[{"reg":"ax"},{"mem":{"address":1280,"format":"u16"}}]}})";
    results.push_back(Measure("eval of a small expression, guest paused", count, [&] {
      return client.Post("/api/v1/dbg/eval", expr, "application/json");
    }));
  }
  kill(getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  bool offscreen = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offscreen") == 0) {
      offscreen = true;
    } else {
      count = std::max(10, std::atoi(argv[i]));
    }
  }
  if (!offscreen && std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::printf("remote_bench: no display; run it under a display or with --offscreen\n");
    return 0;
  }
  // A private working folder and settings file: the front end writes both.
  const fs::path dir = fs::temp_directory_path() / ("quarnix_remote_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  setenv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str(), 1);
  const std::vector<char> rom = LoopRom();
  std::ofstream(dir / "loop_rom.bin", std::ios::binary).write(rom.data(), static_cast<std::streamsize>(rom.size()));

  const int port = quarnix::testing_support::FreeLoopbackPort();
  std::vector<Series> results;
  bool ready = false;
  std::thread client([&] { RunClient(port, count, results, ready); });
  std::vector<std::string> args = {"quarnix_gui", "--bios", (dir / "loop_rom.bin").string(),
                                   "--target-mhz", "0", "--without-hdd-sounds", "--http-control",
                                   "--http-control-port", std::to_string(port)};
  if (offscreen) args.push_back("--offscreen");
  std::vector<char*> argv_gui;
  for (std::string& a : args) argv_gui.push_back(a.data());
  const int status =
      quarnix::frontend::RunGuiFrontendMain(static_cast<int>(argv_gui.size()), argv_gui.data());
  client.join();
  fs::current_path(old_cwd);
  fs::remove_all(dir);

  if (!ready) {
    std::printf("remote_bench: the control port did not answer (front end status %d)\n", status);
    return 1;
  }
  std::printf("HTTP control round trips (%s, guest uncapped, %d requests each, one connection):\n",
              offscreen ? "offscreen" : "window", count);
  int result = 0;
  for (const Series& s : results) {
    if (s.ms.empty()) {
      std::printf("  %-44s all %d failed\n", s.name.c_str(), s.failures);
      result = 1;
      continue;
    }
    std::printf("  %-44s median %.3f ms, 99th percentile %.3f ms", s.name.c_str(),
                Percentile(s.ms, 0.5), Percentile(s.ms, 0.99));
    if (s.failures != 0) std::printf(" (%d failed)", s.failures);
    std::printf("\n");
  }
  return result;
}
