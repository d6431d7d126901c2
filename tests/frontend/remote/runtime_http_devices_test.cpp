// The screen, keyboard and mouse, floppy and hard-disk operations over HTTP against a real
// machine (the remote-control test ROM halted, so nothing but the test touches the screen and
// the disks), with the emulation thread running and this thread in the GUI thread's part.

#include <gtest/gtest.h>
#include <lodepng.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "devices/vga_text.h"
#include "tests/frontend/remote/runtime_http_fixture.h"
#include "tests/virtdisk/virtdisk_test_support.h"
#include "virtdisk/fat16_builder.h"
#include "virtdisk/fat16_fs.h"

namespace quarnix::frontend::gui::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kHaltMode = 2;  // the ROM halts with interrupts off
constexpr uint64_t kFloppyBytes = 1474560;
constexpr uint64_t kHardDiskBytes = 8 << 20;
constexpr uint32_t kBdaKeyboardBuffer = 0x41E;
constexpr uint32_t kBdaKeyboardTail = 0x41C;

std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The code points of a UTF-8 text of characters below U+0800 (what replies carry for bytes).
std::vector<uint32_t> CodePoints(const std::string& text) {
  std::vector<uint32_t> points;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      points.push_back(c);
    } else {
      points.push_back((c & 0x1Fu) << 6 | (static_cast<uint8_t>(text[++i]) & 0x3Fu));
    }
  }
  return points;
}

std::vector<uint32_t> CodePoints(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class RemoteDevicesTest : public RemoteRuntimeTest {
 protected:
  // Text cells of the visible page, attribute `attr`, starting at cell `cell`.
  void PutText(uint32_t cell, const std::string& text, uint8_t attr = 0x07) {
    std::lock_guard lock(machine_mutex_);
    uint8_t* vram = devices::VGAText::vram();
    for (size_t i = 0; i < text.size(); ++i) {
      vram[2 * (cell + i)] = static_cast<uint8_t>(text[i]);
      vram[2 * (cell + i) + 1] = attr;
    }
  }
  void ClearScreen() { PutText(0, std::string(80 * 25, ' ')); }

  // A partitioned FAT16 image built from `files` (relative path -> contents).
  std::string MakeFatImage(const std::string& name,
                           const std::map<std::string, std::string>& files,
                           uint64_t size = kHardDiskBytes) {
    const fs::path source = dir_ / (name + ".tree");
    for (const auto& [path, contents] : files) {
      fs::create_directories((source / path).parent_path());
      std::ofstream(source / path, std::ios::binary) << contents;
    }
    const auto builder = virtdisk::CreateFat16Builder();
    EXPECT_TRUE(builder->Build(source, dir_ / name, size)) << builder->LastError();
    return (dir_ / name).string();
  }

  // The first hard disk as the machine holds it.
  Bytes Disk() {
    std::lock_guard lock(machine_mutex_);
    machine::Machine::HardDiskInfo info;
    Bytes bytes;
    EXPECT_TRUE(machine_->GetHardDiskInfo(0, info));
    EXPECT_TRUE(machine_->ReadHardDiskBytes(0, 0, static_cast<uint32_t>(info.size_bytes), bytes));
    return bytes;
  }

  void StartWith(Start start) {
    start.mode = kHaltMode;
    StartMachine(start);
  }
};

// ---- screen ----

TEST_F(RemoteDevicesTest, ScreenTextShowsTheVisiblePage) {
  StartWith({});
  ClearScreen();
  PutText(0, "A\"B\\C");
  PutText(5, std::string("\x00\xB0\x7F", 3));
  PutText(80, "second row");
  PutText(24 * 80 + 79, "Z");

  const Reply whole = Get("/api/v1/frontend/getscreen");
  ASSERT_EQ(whole.status, 200) << whole.text;
  ASSERT_FALSE(whole.body.is_null()) << whole.text;
  EXPECT_EQ(Keys(whole.body),
            (std::vector<std::string>{"ok", "machine_ready", "row_from", "rows", "col_from", "cols",
                                      "start_addr", "graphics_mode", "lines"}));
  ASSERT_EQ(whole.body["lines"].size(), 25u);
  for (const auto& line : whole.body["lines"]) EXPECT_EQ(line.get<std::string>().size(), 80u);
  EXPECT_EQ(whole.body["lines"][0].get<std::string>().substr(0, 8), "A\"B\\C...");
  EXPECT_NE(whole.text.find(R"("A\"B\\C...)"), std::string::npos) << whole.text;
  EXPECT_EQ(whole.body["start_addr"], 0);
  EXPECT_EQ(whole.body["graphics_mode"], false);

  struct Case {
    const char* name;
    const char* query;
    int status;
    const char* first_line_or_error;
  };
  const Case cases[] = {
      {"the last cell", "row_from=24&rows=1&col_from=79&cols=1", 200, "Z"},
      {"inside the first row", "rows=1&col_from=2&cols=3", 200, "B\\C"},
      {"one row past the end", "row_from=24&rows=2", 409, "invalid screen slice"},
      {"one column past the end", "col_from=79&cols=2", 409, "invalid screen slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(std::string("/api/v1/frontend/getscreen?") + c.query);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.status == 200) {
      EXPECT_EQ(r.body["lines"][0], c.first_line_or_error);
    } else {
      EXPECT_EQ(r.body["error"], c.first_line_or_error);
    }
  }

  // The page starts at the CRT controller's start address, counted in cells.
  {
    std::lock_guard lock(machine_mutex_);
    machine_->impl()->vga.WritePort(0x3D4, 0x0C);
    machine_->impl()->vga.WritePort(0x3D5, 0);
    machine_->impl()->vga.WritePort(0x3D4, 0x0D);
    machine_->impl()->vga.WritePort(0x3D5, 80);
  }
  const Reply scrolled = Get("/api/v1/frontend/getscreen?rows=1&cols=10");
  EXPECT_EQ(scrolled.body["start_addr"], 80);
  EXPECT_EQ(scrolled.body["lines"][0], "second row");

  // Video memory as bytes, cut at its end.
  uint64_t vram_size = 0;
  {
    std::lock_guard lock(machine_mutex_);
    vram_size = machine_->GetVgaTextVramSize();
  }
  const Reply start = Get("/api/v1/frontend/vram?offset=0&size=4");
  EXPECT_EQ(start.text,
            R"({"ok":true,"machine_ready":true,"offset":0,"size":4,"data":[65,7,34,7]})");
  const Reply end = Get("/api/v1/frontend/vram?offset=" + std::to_string(vram_size - 2));
  EXPECT_EQ(end.body["size"], 2);
  EXPECT_EQ(end.body["data"].size(), 2u);
  const Reply past = Get("/api/v1/frontend/vram?offset=" + std::to_string(vram_size));
  EXPECT_EQ(past.text, R"({"ok":false,"error":"offset out of range"})");
}

TEST_F(RemoteDevicesTest, ScreenPictureIsAPngOfTheScreen) {
  StartWith({});
  ClearScreen();
  // A blank on a bright white background (the attribute's top bit is intensity, not blink, as
  // the ROM leaves the attribute controller): the first 8 x 16 pixels are white.
  PutText(0, " ", 0xF0);

  struct Case {
    const char* mode;
    LodePNGColorType color_type;
    unsigned bit_depth;
  };
  const Case cases[] = {
      {"color", LCT_PALETTE, 4},  // a pixel-font text screen keeps its 16 colours
      {"gray", LCT_GREY, 8},          {"grayscale", LCT_GREY, 8},
      {"mono", LCT_PALETTE, 1},  // black and white
      {"monochrome", LCT_PALETTE, 1},
  };
  std::string last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Reply r = Get(std::string("/api/v1/frontend/getscreenbitmap?mode=") + c.mode);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.content_type, "image/png");
    lodepng::State state;
    unsigned w = 0, h = 0;
    const auto* png = reinterpret_cast<const unsigned char*>(r.text.data());
    ASSERT_EQ(lodepng_inspect(&w, &h, &state, png, r.text.size()), 0u);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 400u);
    EXPECT_EQ(state.info_png.color.colortype, c.color_type);
    EXPECT_EQ(state.info_png.color.bitdepth, c.bit_depth);
    std::vector<unsigned char> rgba;
    ASSERT_EQ(lodepng::decode(rgba, w, h, Bytes(r.text.begin(), r.text.end())), 0u);
    const auto pixel = [&](unsigned x, unsigned y) {
      const size_t at = 4 * (size_t{y} * w + x);
      return uint32_t{rgba[at]} << 16 | uint32_t{rgba[at + 1]} << 8 | rgba[at + 2];
    };
    EXPECT_EQ(pixel(3, 5), 0xFFFFFFu);
    EXPECT_EQ(pixel(300, 200), 0u);
    last = r.text;
  }

  // The newest picture also lies in tmpwork/ of the working folder, a folder of its owner's.
  struct stat folder {};
  ASSERT_EQ(::lstat("tmpwork", &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(Text(ReadFile("tmpwork/getscreen_latest.png")), last);
}

TEST_F(RemoteDevicesTest, TheScreenPictureCopyNeverFollowsALink) {
  StartWith({});
  const std::string kept = "not a picture";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool copy_written;  // tmpwork/getscreen_latest.png is then the picture, a regular file
  };
  const Case cases[] = {
      {"a link in place of the picture",
       [&] {
         fs::create_directory("tmpwork");
         fs::create_symlink(dir_ / "outside.txt", "tmpwork/getscreen_latest.png");
       },
       true},
      {"a link in place of the folder",
       [&] { fs::create_directory_symlink(dir_ / "elsewhere", "tmpwork"); }, false},
      {"a file in place of the folder", [&] { std::ofstream("tmpwork") << kept; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("tmpwork");
    fs::remove_all("elsewhere");
    fs::create_directory("elsewhere");
    std::ofstream("outside.txt") << kept;
    c.prepare();
    const Reply r = Get("/api/v1/frontend/getscreenbitmap");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Text(ReadFile("outside.txt")), kept);
    EXPECT_TRUE(fs::is_empty("elsewhere"));
    if (c.copy_written) {
      EXPECT_FALSE(fs::is_symlink("tmpwork/getscreen_latest.png"));
      EXPECT_EQ(Text(ReadFile("tmpwork/getscreen_latest.png")), r.text);
    }
  }
  EXPECT_EQ(Text(ReadFile("tmpwork")), kept);  // the last case's file stayed as it was
}

// ---- keyboard and mouse ----

TEST_F(RemoteDevicesTest, KeysGoThroughTheRingIntoTheBiosBuffer) {
  StartWith({});
  EXPECT_EQ(Post("/api/v1/frontend/sendinput?ascii=65&scancode=0x1E").text,
            R"({"ok":true,"accepted":true})");
  // A key-up without a scan code is queued; the emulation thread drops it.
  EXPECT_EQ(Post("/api/v1/frontend/sendinput?ascii=0&keyup=1").status, 202);
  // The buffer's tail word moves past the one key stored at its start.
  const uint32_t tail_after_one_key = kBdaKeyboardBuffer - 0x400 + 2;
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(machine_mutex_);
    return machine_->ReadMemory(kBdaKeyboardTail) == tail_after_one_key;
  }));
  std::lock_guard lock(machine_mutex_);
  EXPECT_EQ(machine_->ReadMemory(kBdaKeyboardBuffer), 65u);
  EXPECT_EQ(machine_->ReadMemory(kBdaKeyboardBuffer + 1), 0x1Eu);
}

TEST_F(RemoteDevicesTest, AFullKeyRingRefusesTheNextKey) {
  Start start;
  start.keys = Start::Keys::kUndrained;
  StartWith(start);
  for (size_t i = 0; i < KeyboardInputRing::kCapacity; ++i) {
    ASSERT_EQ(Send("POST", "/api/v1/frontend/sendinput?ascii=97&scancode=0x1E").status, 202) << i;
  }
  EXPECT_EQ(Send("POST", "/api/v1/frontend/sendinput?ascii=98&scancode=0x30").text,
            R"({"ok":false,"error":"input queue full"})");
  EXPECT_EQ(undrained_keys_.Size(), KeyboardInputRing::kCapacity);
}

TEST_F(RemoteDevicesTest, WithoutARingKeysAreTypedAtOnce) {
  Start start;
  start.keys = Start::Keys::kNoRing;
  StartWith(start);
  // The BIOS buffer holds 15 keys (without scan codes, nothing goes to the controller).
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(Post("/api/v1/frontend/sendinput?ascii=97").status, 202) << i;
  }
  struct Case {
    const char* name;
    const char* query;
  };
  const Case cases[] = {
      {"a full BIOS buffer", "ascii=98"},
      {"a key-up without a scan code", "ascii=0&keyup=1"},
      {"a raw key without a scan code", "ascii=0&raw=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(std::string("/api/v1/frontend/sendinput?") + c.query).text,
              R"({"ok":false,"error":"keyboard buffer full"})");
  }
  EXPECT_EQ(Post("/api/v1/frontend/sendinput?ascii=0&scancode=0x1E&keyup=1").status, 202);
}

TEST_F(RemoteDevicesTest, MouseMovesAreAppliedAndTraced) {
  StartWith({});
  ASSERT_EQ(Post("/api/v1/frontend/sendmouse?x=100&y=50&buttons=1").status, 202);
  const Reply pressed = Get("/api/v1/frontend/mouse/state");
  ASSERT_EQ(pressed.status, 200) << pressed.text;
  EXPECT_EQ(Keys(pressed.body),
            (std::vector<std::string>{"ok", "machine_ready", "frontend", "driver"}));
  const json& driver = pressed.body["driver"];
  EXPECT_EQ(driver["x"], 100);
  EXPECT_EQ(driver["y"], 50);
  EXPECT_EQ(driver["buttons"], 1);
  EXPECT_EQ(driver["press_count"], json::parse("[1,0,0]"));
  // Without the window's own view the driver's is shown; without a window its sizes are 0.
  const json& frontend = pressed.body["frontend"];
  EXPECT_EQ(Keys(frontend),
            (std::vector<std::string>{
                "capture_enabled", "guest_x", "guest_y", "guest_visible", "buttons", "render_size",
                "window_size", "renderer_output_size", "dos_viewport", "input_range", "display"}));
  EXPECT_EQ(frontend["guest_x"], 100);
  EXPECT_EQ(frontend["buttons"], 1);
  EXPECT_EQ(frontend["render_size"], json::parse(R"({"w":640,"h":400})"));
  EXPECT_EQ(frontend["window_size"], json::parse(R"({"w":0,"h":0})"));
  EXPECT_EQ(frontend["display"],
            json::parse(R"({"index":-1,"dpi_available":false,"ddpi":0,"hdpi":0,"vdpi":0})"));

  // A relative move without buttons keeps them; an absolute move without them releases them.
  ASSERT_EQ(Post("/api/v1/frontend/sendmouse-relative?dx=-10&dy=5").status, 202);
  const Reply moved = Get("/api/v1/frontend/mouse/state");
  EXPECT_EQ(moved.body["driver"]["x"], 90);
  EXPECT_EQ(moved.body["driver"]["y"], 55);
  EXPECT_EQ(moved.body["driver"]["buttons"], 1);
  ASSERT_EQ(Post("/api/v1/frontend/sendmouse?x=0&y=0").status, 202);
  const Reply released = Get("/api/v1/frontend/mouse/state");
  EXPECT_EQ(released.body["driver"]["buttons"], 0);
  EXPECT_EQ(released.body["driver"]["release_count"], json::parse("[1,0,0]"));

  const Reply trace = Get("/api/v1/frontend/mouse/trace");
  ASSERT_EQ(trace.status, 200) << trace.text;
  EXPECT_EQ(Keys(trace.body), (std::vector<std::string>{"ok", "machine_ready", "limit", "frontend",
                                                        "driver", "entries"}));
  const json& entries = trace.body["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(Keys(entries[0]),
            (std::vector<std::string>{"seq", "steady_ms", "source", "event", "x", "y", "dx", "dy",
                                      "buttons", "buttons_provided", "capture_enabled",
                                      "serial_mouse_active", "success"}));
  const uint64_t first = entries[0]["seq"];
  struct Expected {
    const char* event;
    int x, y, dx, dy, buttons;
    bool buttons_provided;
  };
  const Expected expected[] = {{"absolute", 100, 50, 0, 0, 1, true},
                               {"delta", 0, 0, -10, 5, 0, false},
                               {"absolute", 0, 0, 0, 0, 0, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& e = entries[i];
    EXPECT_EQ(e["seq"], first + i);
    EXPECT_EQ(e["source"], "http");
    EXPECT_EQ(e["event"], expected[i].event);
    EXPECT_EQ(e["x"], expected[i].x);
    EXPECT_EQ(e["y"], expected[i].y);
    EXPECT_EQ(e["dx"], expected[i].dx);
    EXPECT_EQ(e["dy"], expected[i].dy);
    EXPECT_EQ(e["buttons"], expected[i].buttons);
    EXPECT_EQ(e["buttons_provided"], expected[i].buttons_provided);
    EXPECT_EQ(e["success"], true);
  }
  const Reply newest = Get("/api/v1/frontend/mouse/trace?limit=1");
  ASSERT_EQ(newest.body["entries"].size(), 1u);
  EXPECT_EQ(newest.body["entries"][0]["seq"], first + 2);

  // Clearing keeps the numbering.
  EXPECT_EQ(Post("/api/v1/frontend/mouse/trace/clear").text,
            R"({"ok":true,"accepted":true,"cleared":3})");
  ASSERT_EQ(Post("/api/v1/frontend/sendmouse-relative?dx=1&dy=1&buttons=4").status, 202);
  const Reply after = Get("/api/v1/frontend/mouse/trace");
  ASSERT_EQ(after.body["entries"].size(), 1u);
  EXPECT_EQ(after.body["entries"][0]["seq"], first + 3);
  EXPECT_EQ(after.body["entries"][0]["buttons_provided"], true);
}

// ---- floppy ----

TEST_F(RemoteDevicesTest, FloppyAttachEjectAndRefusedFiles) {
  StartWith({});
  const Reply empty = Get("/api/v1/floppy");
  EXPECT_EQ(empty.text,
            R"({"ok":true,"machine_ready":true,"namespace":"floppy","present":false,)"
            R"("attached":false,"endpoints":["GET /api/v1/floppy",)"
            R"("POST /api/v1/floppy/attach?path=...&read_only=0|1","POST /api/v1/floppy/eject"],)"
            R"("read_only":false,"image_path":"","size_bytes":0,"sector_count":0,)"
            R"("bytes_per_sector":0})");

  MakeImage("a.img", kFloppyBytes);
  const Reply attached = Post("/api/v1/floppy/attach?path=a.img&read_only=1");
  EXPECT_EQ(attached.text,
            R"({"ok":true,"accepted":true,"present":true,"attached":true,"read_only":true,)"
            R"("image_path":"a.img","size_bytes":1474560,"sector_count":2880,)"
            R"("bytes_per_sector":512})");
  EXPECT_EQ(floppy_path_, "a.img");  // the status bar names the new disk

  MakeImage("short.img", 1000);
  std::ofstream("empty.img").close();
  fs::create_directory("folder.img");
  ASSERT_EQ(::mkfifo("fifo.img", 0600), 0);
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"a missing file", "missing.img"},
      {"an empty file", "empty.img"},
      {"no floppy size", "short.img"},
      {"a folder", "folder.img"},
      {"a FIFO", "fifo.img"},
      {"a device", "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(std::string("/api/v1/floppy/attach?path=") + c.path);
    EXPECT_EQ(r.text, R"({"ok":false,"error":"failed to attach floppy image"})");
    EXPECT_EQ(Get("/api/v1/floppy").body["image_path"], "a.img");
    EXPECT_EQ(floppy_path_, "a.img");
  }
  EXPECT_EQ(Post("/api/v1/floppy/attach?path=").text, R"({"ok":false,"error":"path is empty"})");

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Post("/api/v1/floppy/eject").text,
              R"({"ok":true,"accepted":true,"present":false,"attached":false})");
  }
  EXPECT_EQ(Get("/api/v1/floppy").body["present"], false);
  EXPECT_EQ(floppy_path_, "");
}

TEST_F(RemoteDevicesTest, FloppyChangesAreWrittenBackBeforeTheImageGoes) {
  const std::string first = MakeImage("first.img", kFloppyBytes);
  const std::string second = MakeImage("second.img", kFloppyBytes);
  Start start;
  start.floppy = first;
  StartWith(start);
  const auto guest_writes = [&](uint64_t sector, uint8_t value) {
    std::lock_guard lock(machine_mutex_);
    const Bytes bytes(512, value);
    ASSERT_TRUE(machine_->impl()->floppy.WriteSectors(sector, 1, bytes.data()));
  };
  const auto sector_of = [&](const std::string& path, uint64_t sector) {
    const Bytes bytes = ReadFile(path);
    return Bytes(bytes.begin() + sector * 512, bytes.begin() + (sector + 1) * 512);
  };

  guest_writes(0, 0xAB);
  ASSERT_EQ(Post("/api/v1/floppy/attach?path=" + second).status, 202);
  EXPECT_EQ(sector_of(first, 0), Bytes(512, 0xAB));

  // A write-back that fails keeps the image in the drive and says why.
  guest_writes(5, 0xCD);
  fs::rename(second, dir_ / "moved.img");
  const Reply refused = Post("/api/v1/floppy/eject");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "failed to write floppy image " + second);
  EXPECT_EQ(Get("/api/v1/floppy").body["present"], true);
  const Reply attach_refused = Post("/api/v1/floppy/attach?path=" + first);
  EXPECT_EQ(attach_refused.body["error"], "failed to write floppy image " + second);
  EXPECT_EQ(Get("/api/v1/floppy").body["image_path"], second);

  fs::rename(dir_ / "moved.img", second);
  ASSERT_EQ(Post("/api/v1/floppy/eject").status, 202);
  EXPECT_EQ(sector_of(second, 5), Bytes(512, 0xCD));
}

// ---- hard disks, byte by byte ----

TEST_F(RemoteDevicesTest, HardDiskInfoReadsAndWrites) {
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"README.TXT", "hello\n"}});
  start.second_hard_disk = MakeImage("blank.img", 1 << 20);
  StartWith(start);
  const Bytes image = ReadFile(start.hard_disk);

  const Reply info = Get("/api/v1/hdd/info");
  ASSERT_EQ(info.status, 200) << info.text;
  EXPECT_EQ(Keys(info.body), (std::vector<std::string>{"ok", "drive", "present", "read_only",
                                                       "image_path", "size_bytes", "sector_count",
                                                       "bytes_per_sector", "geometry", "fat16"}));
  EXPECT_EQ(info.body["image_path"], start.hard_disk);
  EXPECT_EQ(info.body["size_bytes"], image.size());
  EXPECT_EQ(info.body["geometry"]["heads"], 16);
  EXPECT_EQ(info.body["geometry"]["sectors_per_track"], 63);
  EXPECT_EQ(Keys(info.body["fat16"]),
            (std::vector<std::string>{"ok", "has_mbr", "partition_type", "partition_lba",
                                      "partition_sectors", "total_sectors", "sectors_per_cluster",
                                      "reserved_sectors", "num_fats", "root_entry_count",
                                      "sectors_per_fat", "fs_type", "volume_label"}));
  EXPECT_EQ(info.body["fat16"]["fs_type"], "FAT16");
  EXPECT_EQ(info.body["fat16"]["has_mbr"], true);
  const Reply blank = Get("/api/v1/hdd/info?drive=d");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body["fat16"],
            json::parse(R"({"ok":false,"error":"unsupported or invalid FAT16 BPB"})"));

  const auto slice = [&](uint64_t offset, uint64_t size) {
    return Bytes(image.begin() + offset, image.begin() + offset + size);
  };
  EXPECT_EQ(Get("/api/v1/hdd/read?offset=0&size=512").body["data"], BytesToHex(slice(0, 512)));
  const Reply bytes = Get("/api/v1/hdd/read?offset=1000&size=30&format=bytes");
  EXPECT_EQ(Keys(bytes.body),
            (std::vector<std::string>{"ok", "drive", "offset", "size", "format", "data"}));
  EXPECT_EQ(bytes.body["data"].get<Bytes>(), slice(1000, 30));
  const std::string last = std::to_string(image.size() - 1);
  EXPECT_EQ(Get("/api/v1/hdd/read?offset=" + last + "&size=1").body["data"],
            BytesToHex(slice(image.size() - 1, 1)));
  EXPECT_EQ(Get("/api/v1/hdd/read?offset=" + std::to_string(image.size()) + "&size=1").text,
            R"({"ok":false,"error":"failed to read HDD bytes"})");

  const std::string body(
      "\x00\xFF"
      "abc",
      5);
  EXPECT_EQ(Post("/api/v1/hdd/write?offset=4096", body, kBinaryBody).text,
            R"({"ok":false,"error":"machine must be paused for HDD writes"})");
  Pause();
  EXPECT_EQ(Post("/api/v1/hdd/write?offset=4096", body, kBinaryBody).text,
            R"({"ok":true,"accepted":true,"drive":0,"offset":4096,"size":5})");
  Bytes expected = image;
  std::copy(body.begin(), body.end(), expected.begin() + 4096);
  EXPECT_EQ(ReadFile(start.hard_disk), expected);  // in the file at once
  EXPECT_EQ(Disk(), expected);

  // A write past the end changes nothing.
  const std::string tail = std::to_string(image.size() - 2);
  EXPECT_EQ(Post("/api/v1/hdd/write?offset=" + tail, "xyz", kBinaryBody).text,
            R"({"ok":false,"error":"write range out of bounds"})");
  EXPECT_EQ(ReadFile(start.hard_disk), expected);
  EXPECT_EQ(Disk(), expected);
}

TEST_F(RemoteDevicesTest, AReadOnlyDiskAndAMissingDriveRefuseWrites) {
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"NOTE.TXT", "old"}});
  start.hard_disk_read_only = true;
  start.paused = true;
  StartWith(start);
  const Bytes image = ReadFile(start.hard_disk);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"bytes", "POST", "/api/v1/hdd/write?offset=0", "drive is read-only"},
      {"a file", "POST", "/api/v1/hdd/fs/write?path=NOTE.TXT", "drive is read-only"},
      {"info of drive 1", "GET", "/api/v1/hdd/info?drive=1", "drive not present"},
      {"read of drive 1", "GET", "/api/v1/hdd/read?drive=1&offset=0&size=1", "drive not present"},
      {"write to drive 1", "POST", "/api/v1/hdd/write?drive=1&offset=0", "drive not present"},
      {"files of drive 1", "GET", "/api/v1/hdd/fs/list?drive=1", "drive not present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call(c.method, c.target, "new", kBinaryBody);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_EQ(ReadFile(start.hard_disk), image);
  EXPECT_EQ(Disk(), image);
}

// ---- hard disks, file by file ----

TEST_F(RemoteDevicesTest, FilesAreListedReadAndSearchedAsValidJson) {
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<uint8_t>(i);
  Start start;
  start.hard_disk = MakeFatImage(
      "c.img",
      {{"README.TXT", "hello\n"}, {"DOCS/GUIDE.TXT", "guide"}, {"ALL.BIN", Text(all_bytes)}});
  // A name with a byte of the DOS code page: README.TXT becomes "\x82EADME.TXT".
  Bytes image = ReadFile(start.hard_disk);
  const std::string entry = "README  TXT";
  const auto at = std::search(image.begin(), image.end(), entry.begin(), entry.end());
  ASSERT_NE(at, image.end());
  *at = 0x82;
  std::ofstream(start.hard_disk, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  StartWith(start);

  const Reply root = Get("/api/v1/hdd/fs/list");
  ASSERT_EQ(root.status, 200) << root.text;
  ASSERT_FALSE(root.body.is_null()) << "not valid JSON: " << root.text;
  EXPECT_EQ(Keys(root.body), (std::vector<std::string>{"ok", "drive", "path", "entries"}));
  EXPECT_EQ(root.body["path"], "/");
  std::vector<std::vector<uint32_t>> names;
  for (const auto& e : root.body["entries"])
    names.push_back(CodePoints(e["name"].get<std::string>()));
  const std::string odd_name =
      "\x82"
      "EADME.TXT";
  EXPECT_EQ(names, (std::vector<std::vector<uint32_t>>{
                       CodePoints(Bytes{'D', 'O', 'C', 'S'}),
                       CodePoints(Bytes{'A', 'L', 'L', '.', 'B', 'I', 'N'}),
                       CodePoints(Bytes(odd_name.begin(), odd_name.end()))}));
  EXPECT_EQ(Keys(root.body["entries"][0]),
            (std::vector<std::string>{"name", "path", "is_directory", "attributes", "size",
                                      "first_cluster", "write_time", "write_date"}));
  EXPECT_EQ(root.body["entries"][0]["is_directory"], true);
  EXPECT_EQ(root.body["entries"][1]["size"], 256);

  // Every byte of a file survives in a valid JSON string.
  const Reply text = Get("/api/v1/hdd/fs/read?path=/all.bin");
  ASSERT_FALSE(text.body.is_null()) << "not valid JSON: " << text.text;
  EXPECT_EQ(Keys(text.body),
            (std::vector<std::string>{"ok", "drive", "path", "size", "format", "data"}));
  EXPECT_EQ(text.body["size"], 256);
  EXPECT_EQ(CodePoints(text.body["data"].get<std::string>()), CodePoints(all_bytes));
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=docs%5Cguide.txt&format=hex").body["data"],
            BytesToHex(Bytes{'g', 'u', 'i', 'd', 'e'}));

  const Reply search = Get("/api/v1/hdd/fs/search?query=txt");
  ASSERT_FALSE(search.body.is_null()) << search.text;
  EXPECT_EQ(Keys(search.body), (std::vector<std::string>{"ok", "drive", "query", "matches"}));
  ASSERT_EQ(search.body["matches"].size(), 2u);
  EXPECT_EQ(search.body["matches"][0]["path"], "/DOCS/GUIDE.TXT");

  struct Case {
    const char* name;
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"a missing file", "/api/v1/hdd/fs/read?path=NONE.TXT", "file not found"},
      {"a folder read as a file", "/api/v1/hdd/fs/read?path=DOCS", "path is a directory"},
      {"a missing folder", "/api/v1/hdd/fs/list?path=/NONE", "directory not found"},
      {"an empty query", "/api/v1/hdd/fs/search?query=", "empty query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"], c.error);
  }

  // A file's reply is not begun once the front end shuts down, here while the read asked for
  // the drive's pending sectors.
  SetBeforeGuiTask([this] { shutting_down_ = true; });
  const Reply late = Get("/api/v1/hdd/fs/read?path=/all.bin");
  SetBeforeGuiTask(nullptr);
  shutting_down_ = false;
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.text, R"({"ok":false,"error":"front end is shutting down"})");
}

TEST_F(RemoteDevicesTest, AFilePatchReachesTheMachineAndTheFileTogether) {
  VIRTDISK_REQUIRE_TOOL("fsck.fat");
  VIRTDISK_REQUIRE_TOOL("mcopy");
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"NOTE.TXT", "old text"}, {"OTHER.TXT", "x"}});
  StartWith(start);
  const fs::path image = start.hard_disk;
  const Bytes before = ReadFile(image);

  EXPECT_EQ(Post("/api/v1/hdd/fs/write?path=NOTE.TXT", "new", kBinaryBody).text,
            R"({"ok":false,"error":"machine must be paused for file patching"})");
  Pause();
  const Reply written = Post("/api/v1/hdd/fs/write?path=note.txt", "new contents!", kBinaryBody);
  EXPECT_EQ(written.text, R"({"ok":true,"accepted":true,"drive":0,"path":"note.txt","size":13})");
  EXPECT_EQ(virtdisk::test::McopyOut(image, "NOTE.TXT"), "new contents!");
  EXPECT_EQ(virtdisk::test::McopyOut(image, "OTHER.TXT"), "x");
  const virtdisk::test::ToolResult fsck = virtdisk::test::FsckPartition(image);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const Bytes patched = ReadFile(image);
  EXPECT_NE(patched, before);
  EXPECT_EQ(Disk(), patched);  // the guest reads what the file holds
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=NOTE.TXT").body["data"], "new contents!");

  // The file's one cluster holds it exactly; one byte more is refused and changes nothing.
  const uint32_t cluster =
      Get("/api/v1/hdd/info").body["fat16"]["sectors_per_cluster"].get<uint32_t>() * 512;
  const Reply too_long =
      Post("/api/v1/hdd/fs/write?path=NOTE.TXT", std::string(cluster + 1, 'y'), kBinaryBody);
  EXPECT_EQ(too_long.text,
            R"({"ok":false,"error":"new file content exceeds allocated cluster chain"})");
  EXPECT_EQ(ReadFile(image), patched);
  EXPECT_EQ(Disk(), patched);
  EXPECT_EQ(
      Post("/api/v1/hdd/fs/write?path=NOTE.TXT", std::string(cluster, 'y'), kBinaryBody).status,
      202);
  EXPECT_EQ(virtdisk::test::McopyOut(image, "NOTE.TXT"), std::string(cluster, 'y'));
  EXPECT_EQ(Disk(), ReadFile(image));
}

// Between reading the image and writing the patch, the file goes away or the guest writes the
// same sectors: the patch is not written, and the machine's disk and the file keep their bytes.
TEST_F(RemoteDevicesTest, AFilePatchThatCannotBeWrittenChangesNothing) {
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"NOTE.TXT", "old text"}});
  start.paused = true;
  StartWith(start);
  const fs::path image = start.hard_disk;
  const fs::path moved = dir_ / "moved.img";
  const uint64_t data_offset = [&] {
    const Bytes bytes = ReadFile(image);
    const std::string text = "old text";
    return static_cast<uint64_t>(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) -
                                 bytes.begin());
  }();

  struct Case {
    const char* name;
    std::function<void()> between;  // runs before the task that writes the patch
    const char* error;
    fs::path file_after;  // where the image file then is
  };
  const Case cases[] = {
      {"the image file moved away", [&] { fs::rename(image, moved); }, "failed to flush disk image",
       moved},
      {"the guest wrote the file's sector",
       [&] {
         std::lock_guard lock(machine_mutex_);
         std::string error;
         ASSERT_TRUE(machine_->WriteHardDiskBytes(0, data_offset, Bytes{'O'}, error)) << error;
       },
       "disk changed during file patching", image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file_before = ReadFile(image);
    std::atomic<int> tasks{0};
    SetBeforeGuiTask([&] {
      if (++tasks == 2) c.between();
    });
    const Reply r = Post("/api/v1/hdd/fs/write?path=NOTE.TXT", "patched", kBinaryBody);
    SetBeforeGuiTask(nullptr);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"], c.error);
    const Bytes file_after = ReadFile(c.file_after.string());
    const Bytes disk = Disk();
    if (c.file_after == moved) {
      EXPECT_FALSE(fs::exists(image)) << "a new image file was written at the old path";
      EXPECT_EQ(file_after, file_before);
      EXPECT_EQ(disk, file_before);
      fs::rename(moved, image);
    } else {
      // The guest's byte is there; the patch's size and text are not.
      EXPECT_EQ(file_after[data_offset], 'O');
      EXPECT_EQ(disk, file_after);
      EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=NOTE.TXT").body["data"], "Old text");
    }
  }
}

// Two patches of one drive at once: the second reads the image only after the first has
// written, so both land. Without that order, one of them would be computed from an image the
// other has since changed (both change the root folder's sector) and could not be written.
TEST_F(RemoteDevicesTest, FilePatchesOfOneDriveTakeTurns) {
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"NOTE.TXT", "old text"}, {"OTHER.TXT", "x"}});
  start.paused = true;
  StartWith(start);

  std::promise<void> first_writing;
  std::promise<void> second_loading;
  std::shared_future<void> first_writing_seen = first_writing.get_future().share();
  std::shared_future<void> second_loading_seen = second_loading.get_future().share();
  std::atomic<int> tasks{0};
  SetBeforeGuiTask([&] {
    const int n = ++tasks;
    if (n == 2) {
      // The first patch is about to write: give the second every chance to read the image now.
      first_writing.set_value();
      if (second_loading_seen.wait_for(300ms) == std::future_status::ready) {
        std::this_thread::sleep_for(100ms);
      }
    } else if (n == 3) {
      second_loading.set_value();
    }
  });
  std::future<Reply> second = std::async(std::launch::async, [&] {
    first_writing_seen.wait();
    return Send("POST", "/api/v1/hdd/fs/write?path=OTHER.TXT", "other, longer", kBinaryBody);
  });
  const Reply first = Post("/api/v1/hdd/fs/write?path=NOTE.TXT", "note", kBinaryBody);
  ASSERT_TRUE(PumpUntil([&] { return second.wait_for(0s) == std::future_status::ready; }));
  SetBeforeGuiTask(nullptr);
  EXPECT_EQ(first.status, 202) << first.text;
  const Reply second_reply = second.get();
  EXPECT_EQ(second_reply.status, 202) << second_reply.text;
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=NOTE.TXT").body["data"], "note");
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=OTHER.TXT").body["data"], "other, longer");
}

// Disk bytes read back exactly: every byte is the character of the same number, so the bytes
// C3h A9h (which happen to be UTF-8 for one character) and the byte E9h never read the same.
TEST_F(RemoteDevicesTest, DiskBytesMapOneCharacterEach) {
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"TWO.TXT", "\xC3\xA9"}, {"ONE.TXT", "\xE9"}});
  StartWith(start);
  EXPECT_EQ(CodePoints(Get("/api/v1/hdd/fs/read?path=TWO.TXT").body["data"].get<std::string>()),
            (std::vector<uint32_t>{0xC3, 0xA9}));
  EXPECT_EQ(CodePoints(Get("/api/v1/hdd/fs/read?path=ONE.TXT").body["data"].get<std::string>()),
            (std::vector<uint32_t>{0xE9}));
  // A path names disk bytes too: given as the byte, it comes back as the same character.
  const Reply missing = Get("/api/v1/hdd/fs/list?path=%C3%A9");
  EXPECT_EQ(missing.body["error"], "directory not found");
  EXPECT_EQ(Get("/api/v1/hdd/fs/search?query=%C3%A9").text,
            R"({"ok":true,"drive":0,"query":"\u00C3\u00A9","matches":[]})");
}

// The resident memory the process has had at most since the last ResetPeakMemory.
uint64_t PeakMemoryBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

uint64_t ResidentMemoryBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Many information requests of one drive at once share one load of its image: the memory they
// take together is about the image twice (the file read and its volume), not that for each of
// them; beyond the 16 that may wait for the machine the rest are refused at once. (The image is
// dated an hour back, as an image in use mostly is: one written a moment ago may be written again
// within the same modification time, so a load of it serves only the requests that came before.)
TEST_F(RemoteDevicesTest, ConcurrentDiskRequestsShareOneLoadOfTheImage) {
  constexpr uint64_t kImageBytes = 64u << 20;
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"NOTE.TXT", "old text"}}, kImageBytes);
  fs::last_write_time(start.hard_disk,
                      fs::last_write_time(start.hard_disk) - std::chrono::hours(1));
  StartWith(start);
  ResetPeakMemory();
  const uint64_t before = ResidentMemoryBytes();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 24; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return Send("GET", "/api/v1/hdd/info"); }));
  }
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(replies.begin(), replies.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  }, 60s));
  const uint64_t peak = PeakMemoryBytes();
  int answered = 0;
  for (auto& f : replies) {
    const Reply r = f.get();
    if (r.status == 409) {
      EXPECT_EQ(r.body["error"], "too many requests waiting for the machine");
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["fat16"]["ok"], true);
    ++answered;
  }
  EXPECT_GE(answered, 1);
#ifdef __SANITIZE_THREAD__
  constexpr uint64_t kImages = 8;  // the race detector's shadow memory comes on top
#else
  constexpr uint64_t kImages = 3;
#endif
  EXPECT_LT(peak - before, kImages * kImageBytes) << "peak " << peak << ", before " << before;
}

// A file read's reply is at most 64 MiB: a file whose reply would be larger is refused with a
// text that names the bound, at once when the file's size alone says so, else once its reply is
// measured. Reads being answered at once hold at most 128 MiB together (a read waits for its
// share), so 16 reads of a file with a 12 MiB reply, each read whole by its client, take no
// more than that and the 256 MiB the server may hold for replies that wait for their clients
// (without these bounds, about 650 MiB).
TEST_F(RemoteDevicesTest, FileReadsAreBoundedAloneAndTogether) {
  constexpr uint64_t kImageBytes = 64u << 20;
  constexpr uint64_t kMiB = 1u << 20;
  // Zeros: six characters each as text ("\u0000"), two in hex.
  Start start;
  start.hard_disk = MakeFatImage(
      "c.img",
      {{"BIG.BIN", std::string(33 * kMiB, '\0')},
       {"TEXT.BIN", std::string(11 * kMiB, '\0')},
       {"MID.BIN", std::string(2 * kMiB, '\0')}},
      kImageBytes);
  fs::last_write_time(start.hard_disk,
                      fs::last_write_time(start.hard_disk) - std::chrono::hours(1));
  StartWith(start);

  const std::string too_large = "file too large to read: its reply would take ";
  const std::string bound = " bytes, at most 67108864";
  struct Case {
    const char* name;
    const char* target;
    const char* measured;  // "at least " when the size alone refuses it
  };
  const Case cases[] = {
      {"text of 11 MiB of zeros", "/api/v1/hdd/fs/read?path=TEXT.BIN", ""},
      {"hex of 33 MiB", "/api/v1/hdd/fs/read?path=/big.bin&format=hex", "at least "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, 409);
    const std::string error = r.body.value("error", "");
    EXPECT_EQ(error.rfind(too_large + c.measured, 0), 0u) << error;
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), bound.size())), bound) << error;
  }
  const Reply hex = Get("/api/v1/hdd/fs/read?path=MID.BIN&format=hex");
  ASSERT_EQ(hex.status, 200);
  EXPECT_EQ(hex.body["data"].get<std::string>().size(), 4 * kMiB);

  // What each reply holds: the frame and six characters for each byte.
  const std::string frame =
      R"({"ok":true,"drive":0,"path":"MID.BIN","size":2097152,"format":"text","data":""})";
  const uint64_t reply_bytes = frame.size() + 6 * 2 * kMiB;
  constexpr int kReads = 16;
  ResetPeakMemory();
  const uint64_t before = ResidentMemoryBytes();
  std::vector<std::future<uint64_t>> replies;
  for (int i = 0; i < kReads; ++i) {
    replies.push_back(std::async(std::launch::async, [this] {
      // The reply is counted, not kept: the memory measured is the server's.
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(60s);
      client.set_decompress(false);  // asks for the reply as it is, uncompressed
      uint64_t received = 0;
      const auto res = client.Get("/api/v1/hdd/fs/read?path=MID.BIN",
                                  [&](const char*, size_t n) { return (received += n), true; });
      return res && res->status == 200 ? received : 0;
    }));
  }
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(replies.begin(), replies.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  }, 120s));
  const uint64_t peak = PeakMemoryBytes();
  std::printf("%d file reads at once: %llu MiB more at the peak\n", kReads,
              static_cast<unsigned long long>((peak - before) >> 20));
  for (auto& f : replies) EXPECT_EQ(f.get(), reply_bytes);
#ifdef __SANITIZE_THREAD__
  constexpr uint64_t kShadow = 3;  // the race detector's shadow memory comes on top
#else
  constexpr uint64_t kShadow = 1;
#endif
  EXPECT_LT(peak - before, kShadow * (128 + 256) * kMiB)
      << "peak " << peak << ", before " << before;
}

// The loaded copy serves while the file is the same: a file changed in place, its length kept,
// is read again, also when the copy was loaded long after the file's last change.
// Another program copying the same disk over the image file in place (cut, then written from its
// start) when a request that reads the file flushes the drive: with half the copy written the
// request is refused with the flush's error, at once, instead of answered from half a disk; once
// the copy is whole it is read.
TEST_F(RemoteDevicesTest, AnImageStillBeingCopiedOverIsReadOnlyOnceItIsWhole) {
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"NOTE.TXT", "the note"}});
  StartWith(start);
  const Bytes image = ReadFile(start.hard_disk);
  std::ofstream copy(start.hard_disk, std::ios::binary | std::ios::trunc);
  copy.write(reinterpret_cast<const char*>(image.data()), image.size() / 2);
  copy.flush();
  const std::string kBeingChanged = "the image file is still being changed by another program";
  const Reply read = Get("/api/v1/hdd/fs/read?path=NOTE.TXT");
  EXPECT_EQ(read.status, 409) << read.text;
  EXPECT_EQ(read.body["error"], kBeingChanged);
  const Reply info = Get("/api/v1/hdd/info");
  EXPECT_EQ(info.status, 200) << info.text;
  EXPECT_EQ(info.body["fat16"], json({{"ok", false}, {"error", kBeingChanged}}));

  copy.write(reinterpret_cast<const char*>(image.data()) + image.size() / 2,
             static_cast<std::streamsize>(image.size() - image.size() / 2));
  copy.close();
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=NOTE.TXT").body["data"], "the note");
}

TEST_F(RemoteDevicesTest, AnImageChangedOutsideIsReadAgain) {
  Start start;
  start.hard_disk = MakeFatImage("c.img", {{"NOTE.TXT", "old text"}});
  const fs::path image = start.hard_disk;
  fs::last_write_time(image, fs::last_write_time(image) - std::chrono::hours(1));
  start.paused = true;
  StartWith(start);
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=NOTE.TXT").body["data"], "old text");
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=NOTE.TXT").body["data"], "old text");
  {
    Bytes bytes = ReadFile(image);
    const std::string old_text = "old text", new_text = "new text";
    const auto at = std::search(bytes.begin(), bytes.end(), old_text.begin(), old_text.end());
    ASSERT_NE(at, bytes.end());
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(at - bytes.begin());
    file.write(new_text.data(), static_cast<std::streamsize>(new_text.size()));
  }
  EXPECT_EQ(Get("/api/v1/hdd/fs/read?path=NOTE.TXT").body["data"], "new text");
}

}  // namespace
}  // namespace quarnix::frontend::gui::testing
