#include "machine/machine.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "machine/machine_impl.h"

namespace quarnix::machine {
namespace {

constexpr uint32_t kBdaBase = 0x400;
constexpr uint16_t kCom1Base = 0x3F8;
constexpr uint16_t kCom2Base = 0x2F8;
constexpr uint8_t kDisketteParams[11] = {0xDF, 0x02, 0x25, 0x02, 0x09, 0x2A,
                                         0xFF, 0x50, 0xF6, 0x00, 0x00};

void DeliverMasterPicVector(uint8_t vector, void* context) {
  auto* impl = static_cast<Machine::Impl*>(context);
  if (vector == static_cast<uint8_t>(impl->master.vector_base() + 2) &&
      !impl->slave_queue.empty()) {
    vector = impl->slave_queue.front();
    impl->slave_queue.pop_front();
  }
  impl->cpu.InjectInterrupt(vector);
}

// Asked by the CPU when it takes a queued vector. The controllers acknowledge a request as it
// wins, before the CPU takes it; one whose input has been masked since (OCW1, while IF was
// clear) no longer raises INT on the 8259 and is given back to its controller. A slave's
// vector goes back when the slave masks its input. The keyboard controller's line drops once
// its byte is read: a request for a byte that a program read meanwhile (polling with IRQ 1
// masked or interrupts off, or the BIOS reading the next byte in the handler of the last) is no
// longer one, and the keyboard handler, which reads port 60h without looking at the status,
// would take the byte it holds a second time.
bool ConfirmPicVector(uint8_t vector, void* context) {
  auto* impl = static_cast<Machine::Impl*>(context);
  constexpr uint8_t kCascadeInput = 2;
  constexpr uint8_t kKeyboardInput = 1;
  const auto master_input = static_cast<uint8_t>(vector - impl->master.vector_base());
  if (master_input == kKeyboardInput && !impl->kbc.KeyboardByteWaiting()) {
    impl->master.Withdraw(kKeyboardInput, false);
    impl->master.Dispatch();  // what the keyboard's request held back
    return false;
  }
  if (master_input < 8 && master_input != kCascadeInput) {
    if (!impl->master.Masked(master_input)) return true;
    impl->master.Withdraw(master_input, true);
    return false;
  }
  const auto slave_input = static_cast<uint8_t>(vector - impl->slave.vector_base());
  if (slave_input < 8 && impl->slave.Masked(slave_input)) {
    impl->slave.Withdraw(slave_input, true);
    impl->master.Withdraw(kCascadeInput, false);
    return false;
  }
  return true;
}

void ForwardSlavePicVector(uint8_t vector, void* context) {
  auto* impl = static_cast<Machine::Impl*>(context);
  impl->slave_queue.push_back(vector);
  impl->master.RaiseIrq(2);
}

void KbcResetLine(void* context) { static_cast<Machine::Impl*>(context)->PulseCpuReset(); }

}  // namespace

// ---- environment switches ----

bool AtModelExposesFastA20Gate92() { return !EnvStartsWith("QUARNIX_PORT92_A20", '0'); }

bool LegacyWin30ProbePortLatchesEnabled() {
  static const bool enabled = EnvStartsWith("QUARNIX_ENABLE_LEGACY_WIN30_PROBE_PORTS", '1');
  return enabled;
}

int ConfiguredInt15ModelByte() {
  unsigned long v;
  return EnvNumber("QUARNIX_INT15_C0_MODEL", v) ? static_cast<int>(v) : 0xFC;
}

bool ShouldAdvertiseEbda(const core::PhysicalMemory& memory) {
  static const bool disabled = EnvStartsWith("QUARNIX_DISABLE_INT15_EBDA", '1');
  return memory.size_ >= 0xA0000 && !disabled;
}

void ConfigureEbdaBda(core::PhysicalMemory& memory, bool advertise) {
  RamWrite16(memory, kBdaBase + 0x0E, advertise ? kEbdaSegment : 0);
  RamWrite16(memory, kBdaBase + 0x13, advertise ? 639 : 640);
  RamWrite8(memory, kEbdaBase, advertise ? 1 : 0);  // size in KiB
  RamWrite8(memory, kEbdaBase + 1, 0);
}

void BuildFixedDiskTable(const devices::HardDiskDevice* disk, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (disk == nullptr || !disk->IsPresent()) return;
  // Whole cylinders only: a partial last cylinder would let the guest address past the image.
  const uint32_t cylinders = disk->GuestCylinders();
  const devices::DiskGeometry g = disk->geometry();
  if (cylinders == 0 || g.heads == 0 || g.sectors_per_track == 0 || g.bytes_per_sector == 0) return;
  const uint16_t max_cylinder = static_cast<uint16_t>(cylinders - 1);
  out[0] = static_cast<uint8_t>(max_cylinder);
  out[1] = static_cast<uint8_t>(max_cylinder >> 8);
  out[2] = static_cast<uint8_t>(g.heads);
  out[3] = 0xFF;
  out[4] = 0xFF;
  out[7] = out[0];
  out[8] = out[1];
  out[9] = static_cast<uint8_t>(g.sectors_per_track);
}

// ---- state block ----

Machine::Impl::Impl(uint64_t ram_bytes, uint64_t vram_bytes)
    : memory(ram_bytes), bus(memory), cpu(&bus), vga(0xB8000, vram_bytes, 0xB0000, 0xA0000) {}

void Machine::Impl::RecordDiskWriteFailure(const std::string& what) {
  ++disk_write_failures;
  last_disk_write_error = what;
}

void Machine::Impl::SetA20(bool on) {
  bus.a20_enabled_ = on;
  bus.a20_mask_ = on ? core::Bus::kA20OnMask : core::Bus::kA20OffMask;
}

void Machine::Impl::PulseCpuReset() {
  // A reset from the keyboard controller ends like a processor shutdown: the machine's hook
  // first, then the restart convention of the BIOS data area.
  cpu.RestartAfterShutdown();
}

// ---- facade ----

Machine::Machine(uint64_t ram_bytes, uint64_t vram_bytes)
    : owner_(std::make_unique<Impl>(ram_bytes, vram_bytes)), impl_(owner_.get()) {
  Impl& m = *impl_;
  m.bios.dta_off = 0x80;
  m.cmos.SetFromHostTime();
  m.cmos.LoadFromJson(m.cmos_path);
}

Machine::~Machine() {
  Impl& m = *impl_;
  // Each disk on its own: a failure on one must not keep the other's sectors from its file. What
  // waits for a verdict on the file is decided by its bytes now; only a file found to hold
  // another disk keeps the guest's writes out. A front end that wrote the disks back as the run
  // ended has had the end's one wait: this writes what that decided.
  for (const uint8_t unit : {kFirstHardDiskUnit, kSecondHardDiskUnit}) {
    devices::HardDiskDevice& disk = unit == kFirstHardDiskUnit ? m.hdd0 : m.hdd1;
    if (!disk.IsPresent() || disk.IsReadOnly()) continue;
    std::string error;
    if (!m.FlushHardDiskNow(disk, error, m.EndDeadline(), true)) {
      std::cerr << "Machine: failed to write hard-disk sectors back to " << disk.path().string()
                << ": " << error << std::endl;
    }
    // Writes without a verdict are not in the file, and no byte showed it to hold another disk:
    // they are told as such, never as dropped for another disk.
    const std::string undecided = m.UndecidedWrites(disk, unit);
    const std::string left = undecided.empty() ? m.DroppedWrites(disk, unit) : undecided;
    if (!left.empty()) m.TellDisk(left);
  }
  if (!m.floppy.FlushIfDirty())
    std::cerr << "Machine: failed to write the floppy image back to " << m.floppy.path().string()
              << std::endl;
  m.cmos.SaveToJson(m.cmos_path);
}

CmosState Machine::GetCmosState() { return impl_->cmos.State(); }

bool Machine::SaveCmosState(const CmosState& state, std::string& error) const {
  if (machine::SaveCmosState(impl_->cmos_path, state)) return true;
  error = "cannot write the CMOS state file " + impl_->cmos_path;
  return false;
}

void Machine::Reset() {
  Impl& m = *impl_;
  core::PhysicalMemory& mem = m.memory;
  m.dos_cds = DosCdsCache{};
  m.dos_since_boot = false;
  m.hdd0.ForgetLayoutReadByGuest();
  m.hdd1.ForgetLayoutReadByGuest();
  m.cpu.Reset();
  m.shutdown = ShutdownHookContext{&m.memory, &m.cmos, &m.kbc, &m.port92, &m.master, &m.slave};
  m.cpu.SetShutdownHook(&MachineShutdownHook, &m.shutdown);
  m.master.Reset();
  m.slave.Reset();
  m.slave.set_vector_base(0x70);
  m.pit.Reset();
  m.vga.Reset();
  m.floppy.Reset();
  m.hdd0.Reset();
  m.hdd1.Reset();
  m.hdd.Reset();
  m.hdd_pending.Clear();
  m.int10 = Int10History{};
  m.dos_read.pending = false;
  m.dos_read.last = DosInt21ReadInfo{};
  m.mouse = MouseState{};
  m.slave_queue.clear();
  m.latches.post80 = 0;
  m.port61 = Port61State{};
  m.pit.SetChannelGate(2, false);
  std::memset(m.latches.probe238, 0, sizeof m.latches.probe238);
  std::memset(m.latches.probe2f2, 0, sizeof m.latches.probe2f2);
  std::memset(m.latches.probe6f2, 0, sizeof m.latches.probe6f2);
  m.kbc.master_pic_ = &m.master;
  m.kbc.slave_pic_ = &m.slave;
  m.kbc.bus_ = &m.bus;
  m.kbc.reset_line_ = &KbcResetLine;
  m.kbc.reset_line_ctx_ = impl_;
  m.kbc.Reset();

  const bool serial_present = !EnvStartsWith("QUARNIX_DISABLE_SERIAL_PORTS", '1');
  const bool serial_mouse = serial_present && !EnvStartsWith("QUARNIX_DISABLE_SERIAL_MOUSE", '1');
  m.com[0].Reset(kCom1Base, 4, serial_present,
                 serial_mouse && !EnvStartsWith("QUARNIX_SERIAL_MOUSE_PORT", '2'), &m.master);
  m.com[1].Reset(kCom2Base, 3, serial_present,
                 serial_mouse && !EnvStartsWith("QUARNIX_SERIAL_MOUSE_PORT", '1'), &m.master);

  m.port92.latch &= static_cast<uint8_t>(~0x02);
  m.SetA20(false);
  m.port92.bus = &m.bus;
  m.port92.exposed = AtModelExposesFastA20Gate92();

  m.bios.ClearInt13Record();
  m.bios.ClearInt2fTracking();
  m.bios.hdd_pending = &m.hdd_pending;
  m.bios.hdd_controller = &m.hdd;

  m.msbio.saved = m.msbio.restored = false;
  m.msbio.saved_tick = m.msbio.restored_tick = 0;
  m.msbio.armed = true;
  m.clock.timer_remainder = 0;

  for (uint32_t a = 0x46C; a <= 0x470; ++a) RamWrite8(mem, a, 0);
  const bool ebda = ShouldAdvertiseEbda(mem);
  m.bios.ebda_advertised = ebda;
  ConfigureEbdaBda(mem, ebda);

  RamWrite16(mem, kBdaBase + 0, serial_present ? kCom1Base : 0);
  RamWrite16(mem, kBdaBase + 2, serial_present ? kCom2Base : 0);
  RamWrite16(mem, kBdaBase + 4, 0);
  RamWrite16(mem, kBdaBase + 6, 0);
  uint16_t equipment = RamRead16(mem, kBdaBase + 0x10) & 0xF1FF;
  equipment |= static_cast<uint16_t>((serial_present ? 2 : 0) << 9);
  unsigned long env_value;
  if (EnvNumber("QUARNIX_BDA_EQUIPMENT", env_value)) equipment = static_cast<uint16_t>(env_value);
  RamWrite16(mem, kBdaBase + 0x10, equipment);
  if (EnvNumber("QUARNIX_BDA_KB_FLAGS3", env_value))
    RamWrite8(mem, kBdaBase + 0x96, static_cast<uint8_t>(env_value));
  m.WriteKeyboardNumLock();
  const uint8_t disks = (m.hdd0.IsPresent() ? 1 : 0) + (m.hdd1.IsPresent() ? 1 : 0);
  RamWrite8(mem, kBdaBase + 0x75, disks);

  // Scheduling restarts with the tick counter.
  tick_count = 0;
  m.now_tick = 0;
  m.timer_tick = 0;
  m.timer_cycles = m.eff_cycles;
  m.cycles_noted = m.clock.realtime;

  m.bios.machine = impl_;
  m.bios.vga = &m.vga;
  m.bios.bus = &m.bus;
  m.bios.int10 = &m.int10;
  m.bios.mouse = &m.mouse;
  m.bios.kbc = &m.kbc;
  m.bios.floppy = &m.floppy;
  m.bios.hdd0 = &m.hdd0;
  m.bios.hdd1 = &m.hdd1;
  m.bios.cmos = &m.cmos;
  m.bios.memory = &m.memory;
  m.bios.cpu = &m.cpu;
  m.bios.dos_cds = &m.dos_cds;
  if (m.hdd0.IsPresent()) {
    StartHddSpinupDelay(&m.bios);
  } else {
    m.bios.hdd_spinup_pending = false;
  }

  // Character generator tables for programs that draw text in graphics modes (INT 10h AX=1130h).
  WriteSyntheticFontTable(mem, 0xC0000, 8);
  WriteSyntheticFontTable(mem, 0xC0800, 14);
  WriteSyntheticFontTable(mem, 0xC1600, 16);

  m.pit.SetInterruptTarget(&m.master);
  m.master.SetOutput(&DeliverMasterPicVector, impl_);
  m.slave.SetOutput(&ForwardSlavePicVector, impl_);
  m.cpu.SetAcknowledgeHook(&ConfirmPicVector, impl_);

  // Parameter tables and their vectors.
  const BiosTableLayout tables = BiosTables(ebda);
  for (int i = 0; i < 11; ++i)
    RamWrite8(mem, tables.floppy_params.Linear() + i, kDisketteParams[i]);
  WriteVector(mem, 0x1E, tables.floppy_params);
  WriteFixedDiskTables(mem, &m.hdd0, &m.hdd1, ebda);

  // Ports, in the board's registration order.
  core::Bus& bus = m.bus;
  auto both = [&bus](uint16_t port, core::Bus::PioReadHandler r, core::Bus::PioWriteHandler w,
                     void* ctx) {
    bus.RegisterPIORead(port, r, ctx);
    bus.RegisterPIOWrite(port, w, ctx);
  };
  both(0x20, &devices::PicReadCommand, &devices::PicWriteCommand, &m.master);
  both(0x21, &devices::PicReadData, &devices::PicWriteData, &m.master);
  for (uint16_t p = 0x40; p <= 0x42; ++p) both(p, &TimerReadPort, &TimerWritePort, impl_);
  bus.RegisterPIOWrite(0x43, &TimerWritePort, impl_);
  for (uint16_t p = 0x00; p <= 0x0F; ++p) both(p, &PortRead8, &PortWrite8, &m.latches.dma1[p]);
  for (uint16_t p = 0x400; p <= 0x40F; ++p)
    both(p, &PortRead8, &PortWrite8, &m.latches.misc400[p - 0x400]);
  for (uint16_t p = 0xC0; p <= 0xCF; ++p)
    both(p, &PortRead8, &PortWrite8, &m.latches.dma2[p - 0xC0]);
  const bool probe_latches = LegacyWin30ProbePortLatchesEnabled();
  auto probe = [&](uint16_t first, uint16_t last, uint8_t* latch) {
    for (uint16_t p = first; p <= last; ++p) {
      if (probe_latches) {
        both(p, &PortRead8, &PortWrite8, &latch[p - first]);
      } else {
        both(p, &FloatingRead8, &DummyWrite8, nullptr);
      }
    }
  };
  probe(0x238, 0x23F, m.latches.probe238);
  probe(0x2F2, 0x2F7, m.latches.probe2f2);
  probe(0x6F2, 0x6F7, m.latches.probe6f2);
  both(0x92, &Port92Read, &Port92Write, &m.port92);
  both(0x80, &PortRead8, &PortWrite80, &m.latches.post80);
  both(0x61, &Port61Read, &Port61Write, impl_);
  both(0x60, &KeyboardReadPort, &KeyboardWritePort, impl_);
  both(0x64, &KeyboardReadPort, &KeyboardWritePort, impl_);
  for (uint16_t p = 0; p < 8; ++p)
    both(kCom1Base + p, &SerialPortRead, &SerialPortWrite, &m.com[0]);
  for (uint16_t p = 0; p < 8; ++p)
    both(kCom2Base + p, &SerialPortRead, &SerialPortWrite, &m.com[1]);
  for (uint16_t p = 0x3F0; p <= 0x3F7; ++p)
    both(p, &PortRead8, &PortWrite8, &m.latches.fdc[p - 0x3F0]);
  both(0xD4, &PortRead8, &PortWrite8, &m.latches.dma2_high[0]);
  both(0xD6, &PortRead8, &PortWrite8, &m.latches.dma2_high[2]);
  for (uint16_t p = 0xD8; p <= 0xDF; ++p)
    both(p, &PortRead8, &PortWrite8, &m.latches.dma2_high[p - 0xD4]);
  both(0xA0, &devices::PicReadCommand, &devices::PicWriteCommand, &m.slave);
  both(0xA1, &devices::PicReadData, &devices::PicWriteData, &m.slave);
  both(0x70, &CmosRead, &CmosWrite, &m.cmos);
  both(0x71, &CmosRead, &CmosWrite, &m.cmos);

  // The video windows are registered once per machine: the bus keeps at most 64 regions.
  m.video.vga = &m.vga;
  m.video.bus = &m.bus;
  const uint64_t vram = m.vga.vram_size();
  if (vram != 0 && !m.mmio_registered) {
    const uint32_t w = static_cast<uint32_t>(std::min<uint64_t>(vram, 0x8000));
    bus.RegisterMMIO(0xA0000, 0xAFFFF, &VgaRead8, &VgaWrite8, &m.video);
    bus.RegisterMMIO(0xB8000, 0xB8000 + w - 1, &VgaRead8, &VgaWrite8, &m.video);
    bus.RegisterMMIO(0xB0000, 0xB0000 + w - 1, &VgaRead8, &VgaWrite8, &m.video);
    m.mmio_registered = true;
  }
  static constexpr uint16_t kVgaPorts[] = {0x3B4, 0x3B5, 0x3BA, 0x3C0, 0x3C1, 0x3C2, 0x3C4,
                                           0x3C5, 0x3C6, 0x3C7, 0x3C8, 0x3C9, 0x3CC, 0x3CE,
                                           0x3CF, 0x3D4, 0x3D5, 0x3D8, 0x3D9, 0x3DA};
  for (uint16_t p : kVgaPorts) both(p, &VgaReadPort, &VgaWritePort, &m.vga);
  bus.RegisterPIOWrite(0xE9, &DebugConsoleWrite, &m.vga);

  m.cpu.SetInterruptHook(&BiosInterruptHook, &m.bios);
  bus.RegisterPIOWrite(0xB2, &DiskHypercall, &m.bios);
  bus.RegisterPIOWrite(0xB3, &HddBootSyncHypercall, &m.bios);
  bus.RegisterPIORead(0xB4, &StoredKeyPortRead, impl_);

  m.UpdatePreStepWork();
  m.Reschedule();
}

void Machine::RunTicks(uint64_t n) {
  if (n == 0) return;
  impl_->ContinueDiskComparisons();
  impl_->RepeatOnHostClock();
  RunTicksImpl(impl_, n, tick_count);
}

}  // namespace quarnix::machine
