#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quarnix::devices {

// Reads one 512-byte sector of a disk into `bytes`; false when the disk has no such sector.
using SectorReader = std::function<bool(uint64_t sector, uint8_t* bytes)>;

// What DOS reads of a hard disk to make drives of it, and keeps for as long as it runs: the
// partition table's entries (of the master boot record and of each extended partition's chain)
// and the boot-sector parameters of every FAT partition (sector and cluster sizes, reserved
// sectors, FATs, root entries, sizes, geometry, hidden sectors). Two disks with the same layout
// are read by DOS's tables alike, whatever their size and files; boot code, labels and serial
// numbers are no part of it. A disk without a partition table (a volume from its first sector)
// gives that sector's parameters. Compare two results for equality; their contents are not meant
// to be read. `whole` (when given) tells whether every sector the layout names could be read: a
// file still being written may not hold them yet.
std::string DiskLayout(const SectorReader& read_sector, bool* whole = nullptr);

// Whether a disk's first 512-byte sector holds a partition table: the signature, and four
// entries each marked active or not (boot code in their place would not be), one of them used.
// A volume's own boot sector holds none.
bool HoldsPartitionTable(const uint8_t* sector);
// The sector just past the last partition that table describes; 0 when it holds none.
uint64_t PartitionsEndSector(const uint8_t* sector);

}  // namespace quarnix::devices
