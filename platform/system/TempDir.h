// The client's own directory for temporary and output files: "qvclient-<uid>" under $TMPDIR (or
// /tmp), a real directory owned by the process's user with mode 0700, so that no other user can
// plant files or links in it.
#pragma once

#include <string>

namespace platform {

// The directory's path with a trailing "/"; created when missing. Empty when it cannot be had
// (it exists but is a link, not a directory, or belongs to another user).
std::string GetClientTempPath();

}  // namespace platform
