// Opening a path with no link followed (see no_links.h). Plain system calls only: the helper
// executable links this file and nothing else of the library but the wire.
#include "platform/ufr/no_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tq {

namespace {

std::atomic<bool> no_openat2{false};  // the kernel has none

void close_keep_errno(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
}

// One step at a time from "/", each opened O_PATH | O_NOFOLLOW and found a folder (the last one
// opened with flags, not following it either).
int descriptor_walk(const char* path, int flags, int mode) {
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const char* at = path;
  while (fd >= 0) {
    while (*at == '/') ++at;
    const char* end = std::strchr(at, '/');
    const char* rest = end;
    while (rest && *rest == '/') ++rest;
    const bool last = !end || !*rest;
    const size_t len = end ? size_t(end - at) : std::strlen(at);
    if (len == 0) return fd;  // "/" itself, or a path ending in "/"
    if (len >= 256) {
      close(fd);
      errno = ENAMETOOLONG;
      return -1;
    }
    char step[256];
    std::memcpy(step, at, len);
    step[len] = 0;
    // A step, and a last one opened O_PATH, is looked at: O_PATH | O_NOFOLLOW opens a link itself.
    const bool look = !last || (flags & O_PATH);
    const int next = look ? openat(fd, step, O_PATH | O_NOFOLLOW | O_CLOEXEC)
                          : openat(fd, step, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    struct stat st;
    int res = next < 0 ? -1 : 0;
    if (res == 0 && look && fstat(next, &st) != 0) res = -1;
    if (res == 0 && look && S_ISLNK(st.st_mode)) res = -1, errno = ELOOP;
    if (res == 0 && look && (!last || (flags & O_DIRECTORY)) && !S_ISDIR(st.st_mode)) res = -1, errno = ENOTDIR;
    close_keep_errno(fd);
    if (res != 0) {
      if (next >= 0) close_keep_errno(next);
      return -1;
    }
    if (last) return next;
    fd = next;
    at = rest;
  }
  return fd;
}

}  // namespace

int open_no_links(const char* path, int flags, int mode, bool descriptors) {
  if (!descriptors && !no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = uint64_t(unsigned(flags | O_CLOEXEC));
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? uint64_t(mode & 07777) : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = int(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EINVAL && errno != EPERM)) return fd;
    if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  }
  return descriptor_walk(path, flags, mode);
}

}  // namespace tq
