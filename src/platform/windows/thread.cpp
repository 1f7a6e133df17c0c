// A thread with a reserved stack of the given size, made through the C run-time so that its
// per-thread state is set up for the job.
#include "platform/thread.hpp"

#include "platform/os_error.hpp"

#include <windows.h>

#include <process.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <string>

namespace qb::platform {
namespace {

struct ThreadStart {
  std::function<void()> job;
  std::exception_ptr failure;
};

unsigned __stdcall thread_main(void *arg) {
  auto *start = static_cast<ThreadStart *>(arg);
  // What the job throws is handed to the waiting caller rather than ending the process here.
  try {
    start->job();
  } catch (...) {
    start->failure = std::current_exception();
  }
  return 0;
}

// SetThreadDescription is Windows 10 1607 on; older systems just go without the name.
void set_name(HANDLE thread, const std::string &name) {
  using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel || name.empty())
    return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void *>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!set)
    return;
  int size =
      MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (size <= 0)
    return;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  set(thread, wide.c_str());
}

} // namespace

Result<> run_on_own_thread(std::size_t stack_bytes, const std::string &name,
                           std::function<void()> job) {
  if (stack_bytes > std::numeric_limits<unsigned>::max())
    return std::unexpected(os_error(ERROR_NOT_ENOUGH_MEMORY));
  ThreadStart start{std::move(job), nullptr};
  // A reservation, not a commit: the pages are taken only as the stack grows into them.
  _doserrno = 0;
  SetLastError(ERROR_SUCCESS);
  std::uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_main, &start,
                     CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    unsigned long code = _doserrno != 0 ? _doserrno : GetLastError();
    return std::unexpected(os_error(code != 0 ? code : ERROR_NOT_ENOUGH_MEMORY));
  }
  auto thread = reinterpret_cast<HANDLE>(handle);
  set_name(thread, name);
  ResumeThread(thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (start.failure)
    std::rethrow_exception(start.failure);
  return {};
}

} // namespace qb::platform
