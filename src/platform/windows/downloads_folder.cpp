// The Downloads folder on Windows: the user's Downloads known folder.
#include "platform/downloads_folder.hpp"

// windows.h first: the other two rely on its macros.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

namespace qb {

std::optional<std::filesystem::path> downloads_folder() {
  wchar_t *path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(hr) && path)
    folder = std::filesystem::path(path);
  // Freed on failure too: the call may hand back a buffer either way.
  CoTaskMemFree(path);
  if (!folder)
    return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (!std::filesystem::is_directory(*folder, ec))
    return std::nullopt;
  return folder;
}

} // namespace qb
