// The Downloads folder on Linux: the XDG download directory.
#include "platform/downloads_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  if (const char *home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR="$HOME/..." or "/..." from user-dirs.dirs, as xdg-user-dirs writes it.
std::optional<fs::path> from_user_dirs(const std::optional<fs::path> &home) {
  fs::path config;
  if (const char *c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    config = c;
  else if (home)
    config = *home / ".config";
  else
    return std::nullopt;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> result;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#')
      continue;
    static constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
    if (line.compare(i, KEY.size(), KEY) != 0)
      continue;
    std::string value = line.substr(i + KEY.size());
    if (value.size() < 2 || value.front() != '"')
      continue;
    std::size_t close = value.find('"', 1);
    if (close == std::string::npos)
      continue;
    std::string path;
    for (std::size_t k = 1; k < close; ++k) {
      if (value[k] == '\\' && k + 1 < close)
        ++k;
      path.push_back(value[k]);
    }
    if (path.starts_with("$HOME")) {
      if (!home)
        continue;
      std::string rest = path.substr(5);
      if (!rest.empty() && rest.front() != '/')
        continue;
      result = fs::path(home->string() + rest);
    } else if (path.starts_with("/")) {
      result = fs::path(path);
    }
  }
  return result;
}

} // namespace

std::optional<fs::path> downloads_folder() {
  auto home = home_folder();
  std::optional<fs::path> folder;
  if (const char *env = std::getenv("XDG_DOWNLOAD_DIR"); env && *env == '/')
    folder = fs::path(env);
  else if (auto configured = from_user_dirs(home))
    folder = configured;
  else if (home)
    folder = *home / "Downloads";
  else
    return std::nullopt;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (!fs::is_directory(*folder, ec))
    return std::nullopt;
  return folder;
}

} // namespace qb
