// Replacing a file whole through a new file beside it and a rename (see file_replace.h).
// The new file is made, given its bits and group, renamed and removed relative to the folder
// opened by its road (platform/file.h's U_DIR): by this process, or by the user's file helper.
#include "stream/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/d_alloc.h"
#include "platform/file.h"
#include "platform/save_guard.h"
#include "stream/file_stream.h"
#include "stream/stream_write.h"
#include "text/l_string.h"

namespace tq {

std::atomic<void (*)(const FILE_REPLACE* r)> replace_made_hook{nullptr};

namespace {

constexpr int kTempTries = 100;  // names tried before the save gives up (EEXIST)

std::atomic<unsigned> temp_count{0};

// Whether the open file carries extended attributes other than security labels (an access
// list, a user's attributes), which a file made anew would not have, or the other way about.
bool has_attributes(int fd) {
  auto list = [&](char* names, size_t len) { return flistxattr(fd, names, len); };
  const ssize_t len = list(nullptr, 0);
  if (len <= 0) return false;
  auto* names = static_cast<char*>(d_alloc(size_t(len)));
  const ssize_t got = list(names, size_t(len));
  bool other = got < 0;  // changed meanwhile: take it as having some
  for (ssize_t i = 0; i < got && !other; i += ssize_t(std::strlen(names + i)) + 1)
    other = std::strncmp(names + i, "security.", 9) != 0;
  d_f_ree(names);
  return other;
}

// Whether the open file is a mount's root (a file mounted over another, as containers mount
// single files): no rename can replace it.
bool mount_root(int fd, int dir, const struct stat& st) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
  struct stat d;  // a kernel that does not tell: another device than its folder's
  return fstat(dir, &d) != 0 || d.st_dev != st.st_dev;
}

// Whether the folder keeps its entries (append-only or immutable): it may take a new file
// but lets no entry be replaced or removed, so a new file could be neither renamed nor
// removed. Of a file: it may not be replaced either.
bool keeps_entries(int dir) {
  constexpr uint64_t kKept = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx sx;
  return statx(dir, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes & sx.stx_attributes_mask & kKept) != 0;
}

// Whether a new file renamed over the old one would be what the old one is now (the helper
// writes only files of other users, so the owner test keeps it out as well). The checks run
// on the file opened through the folder's descriptor, never on another file of its path.
// Here it is opened for reading and writing as the in-place open opens it, so a file that open
// refuses (no permission, append-only or immutable, a running program) is left to it. In a
// helper's folder, which the user chose, only the user's own file is opened, and for reading
// only: the user's file is the user's to write, and one the rename could not replace (append-only
// or immutable) is left to the in-place open.
bool renamable(const FILE_REPLACE* r, struct stat* old) {
  const U_DIR& d = r->dir;
  const bool helper = d.hfd >= 0;
  const uid_t owner = helper ? d.owner : u_geteuid();
  if (d.link || fstatat(d.fd, d.name, old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old->st_mode)) return false;
  if (helper && (old->st_uid != owner || owner == 0)) return false;
  const int fd = openat(d.fd, d.name, (helper ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool kept = fstat(fd, old) == 0 && S_ISREG(old->st_mode) && old->st_nlink == 1 &&
                    old->st_uid == owner && !has_attributes(fd) && !mount_root(fd, d.fd, *old) &&
                    !keeps_entries(d.fd) && !(helper && keeps_entries(fd));
  close(fd);
  return kept;
}

// "." + the file's name + "." + pid + "." + n.
char* temp_name(const char* name, unsigned n) {
  const size_t len = std::strlen(name) + 32;
  auto* t = static_cast<char*>(d_alloc(len));
  std::snprintf(t, len, ".%s.%ld.%u", name, long(getpid()), n);
  return t;
}

// The helper that makes the new file, noted in the save's slot before it makes it.
void note_helper(const FILE_REPLACE* r) {
  pid_t pid = 0;
  int ctl = -1;
  if (u_helper_of(r->dir.hfd, &pid, &ctl)) save_guard_helper(r->guard, pid, ctl);
}

// Opens a new file of a name no other file has (exclusively, by the folder's road): its
// descriptor, and through a helper the helper's own passed in *own; or -1 with errno (EEXIST
// when every name tried was taken).
int open_temp(FILE_REPLACE* r, int* own) {
  for (int tries = 0; tries < kTempTries; ++tries) {
    r->temp = temp_name(r->dir.name, ++temp_count);
    int fd = -1;
    if (!save_step_begin(r->guard)) {
      errno = ECANCELED;  // the process is ending
    } else {
      // Noted before it is made, in the same step: an end of the process removes it whenever
      // it comes, also on this very thread between the two. A name the open finds taken
      // holds this process's id, so it is a leftover of an earlier process of that id, safe
      // to remove should the undo come before the note is taken back.
      save_guard_temp(r->guard, r->dir.fd, r->temp, r->dir.owner);
      note_helper(r);
      fd = u_dir_openat(&r->dir, r->temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, own);
      if (fd < 0) save_guard_temp(r->guard, -1, nullptr);
      save_step_end(r->guard);
    }
    if (fd >= 0) {
      if (!u_is_helper_fd(fd)) free_checksum(fd);  // a record left by an earlier holder of the number
      return fd;
    }
    const int err = errno;
    d_f_ree(r->temp);
    r->temp = nullptr;
    errno = err;
    if (err != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The new file gone (or renamed), the undo no longer names it.
void forget_temp(FILE_REPLACE* r) {
  if (save_step_begin(r->guard)) {
    save_guard_temp(r->guard, -1, nullptr);
    save_step_end(r->guard);
  }
  d_f_ree(r->temp);
  r->temp = nullptr;
}

// By the road that made it (its name holds this process's id): through a helper lost meanwhile,
// only what the helper's user could remove itself.
void remove_temp(FILE_REPLACE* r) {
  if (!r->temp) return;
  u_dir_unlink(&r->dir, r->temp);
  forget_temp(r);
}

// The folder's entries reach the disk too, so the rename outlives a crash (best effort: a
// folder that cannot be synced leaves the rename done all the same).
void sync_folder(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

void init_replace(const char* path, FILE_REPLACE* r) {
  r->path = copy_str(path);
  r->dir = U_DIR{};
  r->temp = nullptr;
  r->fd = -1;
}

int begin_replace(const char* path, FILE_REPLACE* r) {
  // The folder of the file a link leads to, by its road: the file is replaced beside itself and
  // the link stays a link. A link a helper follows, or an object of /proc, is written in place.
  init_replace(path, r);
  struct stat old;
  if (u_dir_open(path, true, &r->dir) != 0 || !renamable(r, &old)) return 1;
  int own = -1;
  r->fd = open_temp(r, u_is_helper_fd(r->dir.hfd) ? &own : nullptr);
  if (r->fd < 0) return errno == ENOSPC || errno == EDQUOT || errno == EEXIST || errno == ECANCELED ? -1 : 1;
  // A new file may take attributes from its folder (a default access list) that the old
  // one lacks: it would not be what the old file is either. The helper's is read through the
  // descriptor it passes.
  const int seen = r->dir.hfd >= 0 ? own : r->fd;
  const bool other = seen < 0 || has_attributes(seen);
  if (own >= 0) close(own);
  if (other || u_fattr(r->fd, old.st_gid, old.st_mode) != 0) {
    u_close(r->fd);
    r->fd = -1;
    remove_temp(r);
    return 1;
  }
  if (void (*hook)(const FILE_REPLACE*) = replace_made_hook.load()) hook(r);
  return 0;
}

STREAM* open_replace_stream(FILE_REPLACE* r) {
  STREAM* st = s_open_file_descripter(r->fd, &s_file_table);
  if (st) r->fd = -1;
  return st;
}

// The rename and the end of the new file's note are one step: an end of the process undoes
// the save before it (the new file removed, the rename refused) or finds nothing to undo.
int commit_replace(FILE_REPLACE* r) {
  if (!r->temp) return -1;
  // Nor does an undo on this thread come between the two, here; a helper's rename leaves the
  // new file's name to an undo that finds no such file, and a wait on it defers no signal.
  std::optional<SaveSignalsHeld> held;
  if (r->dir.hfd < 0) held.emplace();
  if (!save_step_begin(r->guard)) {
    errno = ECANCELED;  // the process is ending: its undo removes the new file
    return -1;
  }
  // By the road that made the new file, in the folder it was made in.
  const int renamed = u_dir_rename(&r->dir, r->temp, r->dir.name);
  const int err = errno;
  if (renamed == 0) save_guard_temp(r->guard, -1, nullptr);
  save_step_end(r->guard);
  errno = err;
  if (renamed != 0) return -1;
  d_f_ree(r->temp);
  r->temp = nullptr;
  sync_folder(r->dir.fd);
  return 0;
}

void end_replace(FILE_REPLACE* r) {
  if (r->fd >= 0) {
    const int err = errno;
    u_close(r->fd);
    errno = err;
  }
  remove_temp(r);
  u_dir_close(&r->dir);
  r->fd = -1;
  d_f_ree(r->path);
  r->path = nullptr;
}

}  // namespace tq
