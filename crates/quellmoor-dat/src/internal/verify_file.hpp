// The integrity check of an archive file that others may update meanwhile.
// verify_archive(path) ends here; the library's tests pass a source that
// lets an update land in the middle of the walk.
#pragma once

#include <expected>

#include "byte_source.hpp"
#include "quellmoor_dat/integrity.hpp"

namespace quellmoor_dat {

// The whole check of the archive `source` reads, or ArchiveChanged when
// the file was updated while it was read: findings about a mixture of two
// archives are no verdict on either (archive_snapshot.hpp tells how the
// look at the end of the walk sees an update that landed during it). The
// OS's error when the file's state cannot be read.
// With `progress`, each read is counted to it (integrity.hpp).
[[nodiscard]] std::expected<VerifyReport, DatError> verify_file(
    const ByteSource& source, const VerifyProgress* progress = nullptr);

}  // namespace quellmoor_dat
