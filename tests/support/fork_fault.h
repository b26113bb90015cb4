// A fork that fails: while a ForkFails lives, every fork of the child-process roads (through
// the platform's fork seam) answers -1 with the error number given, as a full process
// table or a refused memory charge would. A child that can open nothing: while a
// ChildOpensNothing lives, every child of those roads starts with an open-file limit of 0, so
// its first open fails with EMFILE, as where the null device cannot be opened.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_exec.h"

namespace tqtest {

class ForkFails {
 public:
  explicit ForkFails(int err) : saved_(tq::fork_hook.load()) {
    error() = err;
    tq::fork_hook = [] {
      errno = error();
      return pid_t(-1);
    };
  }
  ~ForkFails() { tq::fork_hook = saved_; }
  ForkFails(const ForkFails&) = delete;
  ForkFails& operator=(const ForkFails&) = delete;

 private:
  static int& error() {
    static int err = 0;
    return err;
  }
  tq::fork_fn saved_;
};

class ChildOpensNothing {
 public:
  ChildOpensNothing() : saved_(tq::fork_hook.load()) {
    tq::fork_hook = [] {
      const pid_t pid = fork();
      rlimit none{};
      if (pid == 0 && (getrlimit(RLIMIT_NOFILE, &none) != 0 || (none.rlim_cur = 0, setrlimit(RLIMIT_NOFILE, &none)) != 0))
        _exit(98);
      return pid;
    };
  }
  ~ChildOpensNothing() { tq::fork_hook = saved_; }
  ChildOpensNothing(const ChildOpensNothing&) = delete;
  ChildOpensNothing& operator=(const ChildOpensNothing&) = delete;

 private:
  tq::fork_fn saved_;
};

}  // namespace tqtest
