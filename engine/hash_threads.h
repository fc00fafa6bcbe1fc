// How many files to read at once on a device: one on a spinning disk, where
// parallel reads only add seeks, up to the core count on solid state.
#pragma once

#include <sys/types.h>

namespace brumlet {

// BRUMLET_HASH_THREADS as a positive count, or 0 when it is unset or not one.
unsigned forced_hash_threads();

// From /sys/dev/block for the device `device` (a file's st_dev): the core
// count when the disk behind it reports itself not rotational; 1 for a
// rotational disk and for devices with no block disk behind them (network,
// memory and stacked file systems), where nothing says parallel reads pay.
unsigned hash_threads_for_device(dev_t device);

}  // namespace brumlet
