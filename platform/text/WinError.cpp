/*
 * Maps an errno value to the nearest Win32 error code for callers that report Win32 numbers.
 */
#include "platform/text/WinError.h"

#include <cerrno>

namespace platform {

DWORD WinErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    // Permission, read-only and symbolic-link refusals all read as ERROR_ACCESS_DENIED.
    case ELOOP: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EIO: return ERROR_WRITE_FAULT;
    // Any errno not listed, e.g. EAGAIN, becomes ERROR_OPEN_FAILED.
    default: return ERROR_OPEN_FAILED;
  }
}

}  // namespace platform
