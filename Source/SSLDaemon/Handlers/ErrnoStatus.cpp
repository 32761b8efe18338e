#include "Source/SSLDaemon/Handlers/ErrnoStatus.h"

#include <cerrno>

#include "Source/SSLDaemon/Protocol/UserProto.h"

namespace QvdErrno {

using namespace UserProto;

NTSTATUS StatStatus(int error) {
  switch (error) {
    case ENOENT:
      return kStatusNameNotFound;
    case EACCES:
      return kStatusAccessDenied;
    default:
      return kStatusUnsuccessful;
  }
}

NTSTATUS UnlinkStatus(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
    case EISDIR:
      return kStatusAccessDenied;
    case EBUSY:
      return kStatusFilesOpen;
    default:
      return kStatusUnsuccessful;
  }
}

NTSTATUS RenameStatus(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return kStatusAccessDenied;
    case ENOENT:
      return kStatusNameNotFound;
    case ENOTDIR:
      return kStatusNotADirectory;
    case EBUSY:
      return kStatusFilesOpen;
    default:
      return kStatusUnsuccessful;
  }
}

// mkdir maps the same two errnos as the existence check.
NTSTATUS MkdirStatus(int error) { return StatStatus(error); }

}  // namespace QvdErrno
