// The archive writer's names for the library's compressor (lrs_compress.hpp),
// so that tests, seeds and tools use the one encoder the library writes with.
#pragma once

#include "quellmoor_dat/lrs_compress.hpp"

namespace quellmoor_dat::writer {

using quellmoor_dat::lrs_compress;
using TokenWriter = quellmoor_dat::LrsTokenWriter;

}  // namespace quellmoor_dat::writer
