// The road a path call takes while the process runs as root: to a user's file helper, or
// root's own call, and root's own calls made so that no link is followed that the road did
// not check.
//
// The road is chosen from what a user cannot redirect. The path is walked step by step from
// "/" (a relative one from the working folder's absolute path), each step looked at without
// following it (lstat). The users who control the path are the owners of its folders (who may
// rename what is in them) and of the links it meets (who chose where they lead):
//
// | what the walk meets                                   | the road                          |
// |-------------------------------------------------------|-----------------------------------|
// | a link, after a folder of another user's              | the first such folder's owner's   |
// | a link of another user's, before any such folder      | the link's owner's helper (which  |
// |                                                       |   follows it with that user's rights)|
// | a link of root's, before any such folder (40 at most, | followed: its target walked in its|
// |   then ELOOP)                                         |   place                           |
// | the last step there, owned by another user            | that owner's helper               |
// | the last step missing, its folder another user's      | the folder's owner's helper       |
// | otherwise, a folder on the way of another user's      | the first such folder's owner's   |
// | every step root's                                     | root's own call                   |
//
// A helper acts on the path by name, following it with its user's rights, only when no other
// user controls the path. Where others do (another user's file in a user's folder, a user's
// folder inside another's), it acts on the last name of the folder the walk saw, opened with no
// link followed and checked to be that folder, the name not followed and checked to be the one
// seen (`walked`): no other user can lead it elsewhere. Such a path that meets a user's link
// (which only its own helper may follow, and another user could swap) answers EACCES.
//
// A link met first in /proc whose text names no path to the same object (a pipe, a socket,
// a removed file: /dev/stdout on a pipe) is the object itself: as the last step, root's own
// call follows it; before it, the call answers ENOENT.
//
// Root's own call is made relative to the walk's folder, opened with no link followed
// (ufr/no_links.h) and found root's, on the last name, not following it. A link put there since
// the walk (ELOOP), or a folder or opened file found owned by another user, walks again (at most
// kRoadWalks times, then EAGAIN), so that the new owner's helper gets the call.
//
// What the walk learns of a chain of folders only root can change is kept (kRoadKept folders,
// the least recently used let go): a walk starts at the deepest kept folder of its path, and an
// open in a kept folder that no other user may write is one `openat` on its descriptor. Each use
// first looks at the folder's path (one stat): a folder renamed, replaced, removed, given to a
// user or opened to other users' writes since is walked again.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace tq {

inline constexpr int kRoadLinks = 40;  // links of root's followed in one walk, as the system follows
inline constexpr int kRoadWalks = 8;   // walks of one call whose root's own call met a change
inline constexpr int kRoadKept = 16;   // folders of root's chains kept

struct UFR_ROAD {
  bool helper = false;  // the call goes to uid's helper
  bool walked = false;  // ... on `name` of the folder `dir`, both checked (others control the path)
  uid_t uid = 0;        // that user
  gid_t gid = 0;        // the group of the step that chose it (a uid without a passwd entry)
  int err = 0;          // the walk stopped before the last step: the call's answer (errno)
  // Root's own road and the walked one:
  std::string dir;      // the folder, absolute, every step of it checked ("/" for the top)
  dev_t dir_dev = 0;    // its identity as the walk saw it
  ino_t dir_ino = 0;
  std::string name;     // the last step ("." and ".." as given)
  bool exists = false;  // the last step was there
  dev_t dev = 0;        // its identity then
  ino_t ino = 0;
  bool last_link = false;  // it is a link, not followed (the call names the link itself; on a
                           // helper's road: one the helper follows)
  bool opaque = false;  // it is a link in /proc that names an object, not a path
  bool at_link = false;  // the walk stopped at a user's link, which that user's helper follows:
                         // dir and name are not known
};

// Walks path (follow_last: a link as the last step is followed, as an open follows it; a
// path ending in "/" always is). 0 with *road, or -1 with errno when the working folder
// cannot be found.
int road_walk(const char* path, bool follow_last, UFR_ROAD* road);

// The file layer's path calls as root (the helper table installed), on their road. Each
// answers as its POSIX call; an open (code UFR_OPEN or UFR_OPEN64) fills *o when given
// (platform/file.h's U_OPENED).
struct U_OPENED;
int road_open(int32_t code, const char* path, int flags, int mode, U_OPENED* o = nullptr);
int road_unlink(const char* path);
int road_rmdir(const char* path);
int road_mkdir(const char* path, int mode);  // then the mode set, whatever the creation mask
// Both paths must fall to one road: EXDEV otherwise (on a walked road, one folder).
int road_rename(const char* from, const char* to);
int road_utimens(const char* path);   // both times to now
int road_chmod(const char* path, mode_t mode);

// Test seams: called once a walk has chosen the road of a call (root's own or a helper's; for
// a file's folder, U_DIR, whatever the walk found), before the call is made: a test swaps a name
// there; the descriptor walk taken even where openat2 is there; the kept folders let go.
extern std::atomic<void (*)(const char* path)> road_call_hook;
extern std::atomic<bool> road_descriptor_walk;
void road_forget_kept();

}  // namespace tq
