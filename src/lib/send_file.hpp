#pragma once
// What send_file_to_client (lib/commands.hpp) tells the viewer about a file.
#include <string>

namespace qb {

// The name announced for `path`: its final component after the last "/" or "\", trailing
// separators and "." parts not counting, as text; empty for a root (on Windows also a drive such
// as "C:\" or a share) and for a path that ends in "..".
std::string announced_name(const std::string &path);

} // namespace qb
