#pragma once
// Files as the core reads and writes them. Errors carry the system's own message and code.
#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace qb::platform {

// An open file; closed when it goes away, errors of that close dropped.
class File {
public:
  virtual ~File() = default;
  // Up to out.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // All of bytes, or an error.
  virtual Result<> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Closes now and says how the close went: some file systems report a failed write only here.
  virtual Result<> close() = 0;
};

// Opens an existing file for reading. A folder is refused with the system's own error for it.
Result<std::unique_ptr<File>> open_for_reading(const std::filesystem::path &path);

// The size in bytes of what path names, following links.
Result<std::uint64_t> file_size(const std::filesystem::path &path);

// Creates path for writing only if nothing has that name yet (not even a dangling link); a null
// file when the name is taken, so a caller can try the next one without a race.
Result<std::unique_ptr<File>> create_new_file(const std::filesystem::path &path);

// True when anything has that name, a dangling link included.
bool name_taken(const std::filesystem::path &path);

// Gives from the name to; fails, and changes nothing, when to is already taken.
Result<> rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to);

} // namespace qb::platform
