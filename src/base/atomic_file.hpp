#pragma once
// The one way files that hold state are replaced: never half-written, never through a
// symbolic link, never readable by others unless the file already was.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/system.hpp"

namespace varno::fileutil {

// Writes `bytes` to a uniquely named temporary file beside `path` (created exclusively, so a
// planted file or link of that name is never opened), with the permission bits of the regular
// file at `path` or `defaultMode` when there is none, forces it to disk, renames it over `path`
// and forces the folder to disk. A symbolic link at `path` is replaced, not followed. On failure
// the temporary file is removed and `path` is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t defaultMode = 0600);
// The same for files that hold secrets: always mode 0600, whatever mode the old file had.
Status writePrivateFileAtomic(const std::string& path, std::string_view bytes);

// Opens `path` for reading without following a symbolic link and checks that it is a regular
// file owned by this user. Returns the open descriptor; a missing file fails with kind
// "not_found", anything else that is not our own regular file with kind "not_own_file".
Result<sys::Fd> openOwnFileForReading(const std::string& path);

}  // namespace varno::fileutil
