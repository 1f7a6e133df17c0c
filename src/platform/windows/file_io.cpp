// Files through the Win32 handle calls. Paths are wide on Windows already (std::filesystem::path
// holds UTF-16 there), so they go to the W calls unchanged.
#include "platform/file_io.hpp"

#include "platform/os_error.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace qb::platform {
namespace {

// ReadFile and WriteFile take a DWORD count; 1 GiB a call stays well inside it.
constexpr std::size_t MAX_CALL_BYTES = std::size_t{1} << 30;

class WinFile final : public File {
public:
  explicit WinFile(HANDLE handle) : handle_(handle) {}
  WinFile(const WinFile &) = delete;
  WinFile &operator=(const WinFile &) = delete;
  ~WinFile() override {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min(out.size(), MAX_CALL_BYTES));
    if (!ReadFile(handle_, out.data(), want, &got, nullptr)) {
      DWORD code = GetLastError();
      // The writing end of a pipe going away is its end of file.
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE)
        return 0;
      return std::unexpected(os_error(code));
    }
    return static_cast<std::size_t>(got);
  }

  Result<> write_all(std::span<const std::uint8_t> bytes) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    while (!bytes.empty()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min(bytes.size(), MAX_CALL_BYTES));
      if (!WriteFile(handle_, bytes.data(), want, &put, nullptr))
        return std::unexpected(last_os_error());
      // A synchronous write to a disk file takes all or fails; guard against a loop all the same.
      if (put == 0)
        return std::unexpected(os_error(ERROR_WRITE_FAULT));
      bytes = bytes.subspan(put);
    }
    return {};
  }

  Result<> close() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return {};
    if (!CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)))
      return std::unexpected(last_os_error());
    return {};
  }

private:
  HANDLE handle_;
};

bool absent(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
}

} // namespace

Result<std::unique_ptr<File>> open_for_reading(const std::filesystem::path &path) {
  // Others may go on writing, renaming or deleting the file meanwhile, as they could elsewhere.
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused by the system.
  HANDLE handle = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(last_os_error());
  return std::make_unique<WinFile>(handle);
}

Result<std::uint64_t> file_size(const std::filesystem::path &path) {
  // Opening without access rights follows links to what they name and works on folders too.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(last_os_error());
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(handle, &size);
  DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(handle);
  if (!ok)
    return std::unexpected(os_error(code));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::unique_ptr<File>> create_new_file(const std::filesystem::path &path) {
  // Shared for reading, writing and deletion, as other programs may use a file being received;
  // FILE_SHARE_DELETE also lets the finished file be renamed while its handle is still open.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE)
    return std::make_unique<WinFile>(handle);
  DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
    return std::unique_ptr<File>();
  // A folder of that name is refused as a denial rather than as an existing file.
  if (code == ERROR_ACCESS_DENIED && name_taken(path))
    return std::unique_ptr<File>();
  return std::unexpected(os_error(code));
}

bool name_taken(const std::filesystem::path &path) {
  // The attributes of a link itself, so a dangling one counts as taken.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  // Anything but plain absence (a locked system file, say) leaves the name alone.
  return !absent(GetLastError());
}

Result<> rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to is taken; without
  // MOVEFILE_COPY_ALLOWED it stays a rename on one volume.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0))
    return std::unexpected(last_os_error());
  return {};
}

} // namespace qb::platform
