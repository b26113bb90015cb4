// Shared test helpers.
#include "platform/file_road.h"
#include "support/test_util.h"
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cerrno>
#include <climits>
#include <string_view>
#include <thread>

namespace tqtest {

// Under the test entry $TMPDIR is the run's own folder, so every TempDir lands inside it; an unset
// or empty $TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, and a failure throws
// instead of leaving an empty path.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tqtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overloads keep a failed removal from throwing out of a destructor. The nodes
// folder under the build tree is removed too, since it lies outside path_.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (!nodes_.empty()) std::filesystem::remove_all(nodes_, ec);
}

namespace {

// Whether path behaves as /dev/NAME does on a one-byte write (full: refused with ENOSPC; null:
// taken).
bool behaves_as(const std::string& path, const std::string& name) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = write(fd, "x", 1);
  // A regular file or a bind of /dev/null takes the byte, so it passes as "null" but not as
  // "full". Only a write refused with ENOSPC counts as full.
  const bool as = name == "full" ? n < 0 && errno == ENOSPC : n == 1;
  close(fd);
  return as;
}

// A node at path of Linux's memory device NAME that behaves as it should; false (nothing left)
// otherwise. The numbers are the kernel's fixed ones, not read off /dev: a machine's /dev/full
// may be something else (a file, a bind of /dev/null) that takes every write.
bool make_node(const std::string& path, const std::string& name) {
  const dev_t dev = makedev(1, name == "full" ? 7 : 3);
  // mknod needs privilege and fails unless run as root. On failure nothing was made, so there is
  // nothing to undo.
  if (mknod(path.c_str(), S_IFCHR | 0666, dev) != 0) return false;
  // The mode given to mknod is cut by the umask, so the bits are set again explicitly.
  chmod(path.c_str(), 0666);  // as /dev's: the root helper's users write to it too
  if (behaves_as(path, name)) return true;
  // The node exists but does not behave, for example on a nodev mount, where open fails. It is
  // removed so the name stays free for the link.
  unlink(path.c_str());
  return false;
}

}  // namespace

std::string TempDir::device(const std::string& name) const {
  const std::string path = file(name);
  struct stat st {};
  // A name already present, from an earlier call or made by the test, is kept as it is and only
  // checked at the end.
  if (lstat(path.c_str(), &st) != 0 && !make_node(path, name)) {
    std::string target = "/dev/" + name;
#ifdef TQ_BIN_DIR
    // nodes_ is mutable because device is const. The folder is made once per TempDir, so a later
    // null_device reuses the folder that full_device made.
    std::string nodes = nodes_.empty() ? std::string(TQ_BIN_DIR) + "/devices.XXXXXX" : nodes_;
    if (nodes_.empty() && mkdtemp(nodes.data())) nodes_ = nodes;
    if (!nodes_.empty() && make_node(nodes_ + "/" + name, name)) target = nodes_ + "/" + name;
#endif
    if (symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot make " + path);
  }
  // The check runs through any link, so a plain file or a wrong target at that name throws rather
  // than being returned.
  if (!behaves_as(path, name)) throw std::runtime_error(path + " is no " + name + " device");
  return path;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    // cond is checked once more after the deadline, so an event that came during the last 5 ms
    // sleep still counts. With a zero bound, cond is tried twice and the call returns at once.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point end) {
  using namespace std::chrono;
  // The clamp matters because a negative poll timeout would wait for ever; once the bound has
  // passed, poll gets 0 and only reports what is ready now.
  return std::max(milliseconds(0), duration_cast<milliseconds>(end - steady_clock::now()));
}

}  // namespace

int poll_within(pollfd* fds, nfds_t n, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const int r = poll(fds, n, int(left_until(end).count()));
    // Only EINTR is retried, with the time left; any other error is returned with poll's errno
    // kept.
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t read_within(int fd, void* buf, size_t n, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll_within(&p, 1, left_until(end));
    // ETIMEDOUT is set only for an empty poll. A failed poll keeps its own errno.
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    const ssize_t r = read(fd, buf, n);
    // EAGAIN is retried because, on a nonblocking descriptor, readiness can vanish between the
    // poll and the read; the loop then polls again within the same deadline.
    if (r >= 0 || (errno != EINTR && errno != EAGAIN)) return r;
  }
}

int accept_within(int listener, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    const int ready = poll_within(&p, 1, left_until(end));
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return fd;
  }
}

int connect_within(int fd, const sockaddr* a, socklen_t len, std::chrono::milliseconds bound) {
  if (connect(fd, a, len) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return -1;
  pollfd p{fd, POLLOUT, 0};
  const int ready = poll_within(&p, 1, bound);
  if (ready == 0) errno = ETIMEDOUT;
  if (ready <= 0) return -1;
  int err = 0;
  socklen_t size = sizeof err;
  // SO_ERROR holds the result of the connect that went on in the kernel. It is copied to errno, so
  // a caller sees, for example, ECONNREFUSED.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return -1;
  errno = err;
  return err == 0 ? 0 : -1;
}

bool reap_within(pid_t pid, int* status, std::chrono::milliseconds bound) {
  if (status) *status = -1;
  if (pid <= 0) return false;  // a group's or any child's wait is no test's
  int st = 0;
  pid_t got = 0;
  // ECHILD means another wait reaped the child first. That counts as ended, and status stays -1.
  const auto gone = [&] { return (got = waitpid(pid, &st, WNOHANG)) == pid || (got < 0 && errno == ECHILD); };
  if (wait_until(gone, bound)) {
    if (got == pid && status) *status = st;
    return true;
  }
  // The child is killed, then waited for without a bound, so none is left running. The wait is
  // retried when interrupted.
  kill(pid, SIGKILL);
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return false;
}

std::string panic_banner(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    // Every character special in a regular expression is escaped. For example "make_automaton(1)"
    // becomes "make_automaton\(1\)", while "parse_dfa_str" passes unchanged.
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  return "\n\\*\\*\\*\\*\\*\\*\\*\\*\\*\\*\\*\\*\n" + quoted + " \\([0-9]+\\)\n\\*\\*\\*\\*\\*\\*\\*\\*\\*\\*\\*\\*\n";
}

int loopback_listener() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // With sin_port left at zero, bind lets the kernel choose a free port; loopback_connect reads
  // that port back with getsockname.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int loopback_connect(int listener, int* client, int* accepted) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  *client = socket(AF_INET, SOCK_STREAM, 0);
  if (*client < 0) return -1;
  if (connect_within(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  *accepted = accept_within(listener);
  return *accepted < 0 ? -1 : 0;
}

int open_fd_count() {
  tq::road_forget_kept();  // the folders the road keeps hold a descriptor each while kept
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // This skips the "." and ".." entries.
      if (e->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const ssize_t len = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target);
      if (len < 0) continue;  // closed since the listing
      const std::string_view t(target, size_t(len));
      // The descriptor that opendir holds for this very listing points at /proc/self/fd, so it is
      // excluded along with the runtime threads' listings.
      if (!(t.starts_with("/proc/") && t.ends_with("/fd"))) ++n;
    }
    closedir(d);
  }
  return n;
}

bool fds_back_to(int before) {
  return wait_until([before] { return open_fd_count() <= before; });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file yields an empty string rather than an error.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string bin_path(const std::string& name) {
#ifdef TQ_BIN_DIR
  return std::string(TQ_BIN_DIR) + "/" + name;
#else
  return name;
#endif
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd, std::chrono::milliseconds bound) {
  RunResult r;
  int out[2], err[2];
  // pipe2 with O_CLOEXEC lets the originals close at exec, while the dup2 copies on 1 and 2
  // survive it. If either pipe fails, status stays -1.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  // The argument array is built before fork, so the child only makes plain system calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test runner started in the background or under nohup has these ignored, and an
    // ignored signal stays ignored across exec: the program under test starts as from a
    // terminal, its own rows set what they want ignored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &dfl, nullptr);
    sigset_t none;  // nor anything blocked that the forking thread had blocked
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit code 126 marks a failed chdir and 127 a failed exec. The test therefore sees these as
    // exit statuses.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    const char msg[] = "run_program: exec failed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  // The parent closes its write ends so that end-of-file arrives once the child, and anything it
  // handed the pipes to, has closed them.
  close(out[1]);
  close(err[1]);
  const auto end = std::chrono::steady_clock::now() + bound;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  char buf[65536];
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // After a failed or interrupted poll, the loop works out the time left again.
    if (poll(fds, 2, int(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // For example, a run killed with SIGKILL at the bound reports 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // SIGXFSZ is ignored before the limit is lowered, so no write in between can kill the process.
  // Only the soft limit changes; the hard limit is kept.
  sigaction(SIGXFSZ, &ign, &old_action_);
  getrlimit(RLIMIT_FSIZE, &old_);
  rlimit lim = old_;
  lim.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
  // The old limit is restored before the signal action, the reverse of the order in the
  // constructor.
  setrlimit(RLIMIT_FSIZE, &old_);
  sigaction(SIGXFSZ, &old_action_, nullptr);
}

}  // namespace tqtest
