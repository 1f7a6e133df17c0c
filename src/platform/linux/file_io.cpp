// Files over POSIX descriptors. Every call retries when a signal interrupts it.
#include "platform/file_io.hpp"

#include "platform/linux/file_io_seam.hpp"
#include "platform/os_error.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qb::platform {
namespace {

std::unexpected<Error> failed(int code) {
  return std::unexpected(os_error(static_cast<std::uint32_t>(code)));
}

class DescriptorFile final : public File {
public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  DescriptorFile(const DescriptorFile &) = delete;
  DescriptorFile &operator=(const DescriptorFile &) = delete;
  ~DescriptorFile() override {
    if (fd_ >= 0)
      ::close(fd_);
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (fd_ < 0)
      return failed(EBADF);
    ssize_t n;
    do {
      n = ::read(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      return std::unexpected(last_os_error());
    return static_cast<std::size_t>(n);
  }

  Result<> write_all(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0)
      return failed(EBADF);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(last_os_error());
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<> close() override {
    if (fd_ < 0)
      return failed(EBADF);
    int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close is interrupted, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR)
      return std::unexpected(last_os_error());
    return {};
  }

private:
  int fd_;
};

} // namespace

Result<std::unique_ptr<File>> open_for_reading(const std::filesystem::path &path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(last_os_error());
  auto file = std::make_unique<DescriptorFile>(fd);
  // A folder opens for reading here but cannot be read as a file.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
    return failed(EISDIR);
  return file;
}

Result<std::uint64_t> file_size(const std::filesystem::path &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::unique_ptr<File>> create_new_file(const std::filesystem::path &path) {
  int fd;
  do {
    // O_EXCL also refuses a dangling link, so nothing is ever created through one.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST)
      return std::unique_ptr<File>();
    return std::unexpected(last_os_error());
  }
  return std::make_unique<DescriptorFile>(fd);
}

bool name_taken(const std::filesystem::path &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

namespace detail {
namespace {

int rename_no_replace_call(const char *from, const char *to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int link_call(const char *from, const char *to) { return ::link(from, to); }

std::atomic<FileNameCall> rename_call{rename_no_replace_call};
std::atomic<FileNameCall> second_name_call{link_call};

} // namespace

void replace_file_name_calls(FileNameCall rename_no_replace, FileNameCall link) {
  rename_call = rename_no_replace ? rename_no_replace : rename_no_replace_call;
  second_name_call = link ? link : link_call;
}

} // namespace detail

namespace {

// The file systems (and kernels) that refuse RENAME_NOREPLACE, or links, say so with these.
bool refused(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == EPERM;
}

// Where even links are refused (FAT, some network file systems): the name is taken first with an
// exclusive create, and only that empty stand-in is replaced.
Result<> rename_over_placeholder(const char *from, const char *to) {
  int fd;
  do {
    fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(last_os_error());
  ::close(fd);
  if (::rename(from, to) != 0) {
    Error error = last_os_error();
    ::unlink(to);
    return std::unexpected(std::move(error));
  }
  return {};
}

} // namespace

Result<> rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to) {
  if (detail::rename_call.load()(from.c_str(), to.c_str()) == 0)
    return {};
  int code = errno;
  if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP)
    return failed(code);
  // A second name by link, which never replaces, then the first name removed. The file is saved
  // once linked: a first name that stays behind is only a spare name for it.
  if (detail::second_name_call.load()(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  code = errno;
  if (!refused(code))
    return failed(code);
  return rename_over_placeholder(from.c_str(), to.c_str());
}

} // namespace qb::platform
