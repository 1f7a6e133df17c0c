#pragma once
// The current user's Downloads folder (implemented per platform).
#include <filesystem>
#include <optional>

namespace qb {

// The folder, created when missing; nothing when it cannot be found or made.
std::optional<std::filesystem::path> downloads_folder();

} // namespace qb
