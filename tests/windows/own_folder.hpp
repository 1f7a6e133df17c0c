#pragma once
// A folder a Windows test makes for itself under the system's temporary folder; only that folder
// is ever removed.
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qb::test {

class OwnFolder {
public:
  // `prefix` starts the folder's name; the removal checks it again before it deletes anything.
  explicit OwnFolder(std::wstring prefix) : prefix_(std::move(prefix)) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH)
      throw std::runtime_error("no temporary folder");
    std::filesystem::path base(temp);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate =
          base / (prefix_ + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt));
      // Fails when the name is there already, so nothing of anyone else's is adopted.
      if (CreateDirectoryW(candidate.c_str(), nullptr)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary folder");
  }
  ~OwnFolder() {
    std::error_code ec;
    if (!path_.empty() && !prefix_.empty() && path_.filename().native().starts_with(prefix_))
      std::filesystem::remove_all(path_, ec);
  }
  OwnFolder(const OwnFolder &) = delete;
  OwnFolder &operator=(const OwnFolder &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::wstring prefix_;
  std::filesystem::path path_;
};

} // namespace qb::test
