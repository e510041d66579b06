// The temporary-directory and environment helpers are header-only; this file keeps the support
// library non-empty when no fake server is linked in.
#include "support/temp_dir.hpp"
