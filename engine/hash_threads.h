// How the duplicate finder reads a device: up to the core count at once on
// solid state; one stream on a spinning disk, where parallel reads only add
// seeks, with the hashing on the other cores.
#pragma once

#include <sys/types.h>

namespace brumlet {

// BRUMLET_HASH_THREADS as a positive count, or 0 when it is unset or not one.
unsigned forced_hash_threads();

// The threads that read and hash at the automatic setting: one per core the
// process may run on, at most 64.
unsigned hash_cores();

// From /sys/dev/block for the device `device` (a file's st_dev): true when
// the disk behind it reports itself not rotational; false for a rotational
// disk and for devices with no block disk behind them (network, memory and
// stacked file systems), where nothing says parallel reads pay.
bool reads_in_parallel(dev_t device);

}  // namespace brumlet
