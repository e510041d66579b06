#pragma once
// Manual pages in roff, one per command of a tree (see man.cpp).
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace varno::cli {

// The page of one command; `source` goes in the footer ("varno 0.1.0").
std::string manPage(Command& c, std::string_view source);
// Writes "<path-with-dashes>.1" for every visible command under root into dir (created when
// missing); returns the files written.
Result<std::vector<std::string>> writeManPages(Command& root, const std::string& dir,
                                               std::string_view source);

}  // namespace varno::cli
