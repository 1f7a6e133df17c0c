#pragma once
// The system calls of the file back end that tests replace, to play a file system that refuses
// to rename without replacing, or to link.

namespace qb::platform::detail {

// Gives `from` the name `to` as renameat2 or link do: 0, or -1 with errno.
using FileNameCall = int (*)(const char *from, const char *to);

// Puts the calls in place of renameat2(..., RENAME_NOREPLACE) and link; null puts the system's
// call back.
void replace_file_name_calls(FileNameCall rename_no_replace, FileNameCall link);

} // namespace qb::platform::detail
