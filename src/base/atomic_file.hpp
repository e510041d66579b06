#pragma once
// The one writer of files that hold state: a uniquely named temporary file in the target's
// folder (created exclusively, never through a symbolic link), the existing file's mode or
// `defaultMode`, flushed to disk, renamed over the target, and the folder flushed, so that a
// crash leaves either the old file or the new one, never a half-written one.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varno {

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t defaultMode = 0600);

}  // namespace varno
