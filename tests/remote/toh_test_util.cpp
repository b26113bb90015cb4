/*
 * Helpers for the remote tests. CaptureStdout points a file descriptor at a temporary file until
 * text() restores it, and reprints the captured output if the test has failed. run_peer runs a
 * Python peer script on a background task and acknowledges each step file the peer writes; when
 * pump is set, it also advances the tick clock. The rest search the ToH sessions under their lock,
 * count substrings and build random request heads.
 */
#include "toh_test_util.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "support/task_runner.h"

namespace remotetest {

CaptureStdout::CaptureStdout(int fd) : fd_(fd) {
  // Flushes every stdio stream first, so output buffered before the capture still reaches the
  // original target.
  fflush(nullptr);
  // saved_ holds the original descriptor, and saved_ >= 0 means a capture is still active.
  saved_ = dup(fd_);
  const int to = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(to, fd_);
  close(to);
}

CaptureStdout::~CaptureStdout() {
  const bool capturing = saved_ >= 0;
  // Restores the descriptor and reads the file before the failure check. After that, text() only
  // returns the cached text_.
  text();
  // The test's failures were printed into the capture: shown after all, so that its log says
  // why. A byte that is no printable text is shown as \xHH: a log is read as UTF-8.
  if (!capturing || !::testing::Test::HasFailure()) return;
  std::string shown;
  for (unsigned char c : text_) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    shown += (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t' ? std::string(1, char(c)) : std::string(hex);
  }
  fwrite(shown.data(), 1, shown.size(), fd_ == 2 ? stderr : stdout);
}

std::string CaptureStdout::text() {
  if (saved_ >= 0) {
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    text_ = tqtest::read_file(dir_.file("out"));
  }
  return text_;
}

namespace {

std::set<std::string> step_files(const std::string& dir) {
  std::set<std::string> r;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // Only names without any dot count as steps, so the "name.go" acknowledgements and hidden
      // entries are skipped: "3" is a step but "3.go" is not.
      if (n[0] != '.' && n.find('.') == std::string::npos) r.insert(n);
    }
    closedir(d);
  }
  return r;
}

}  // namespace

std::string run_peer(const interptest::Listener& l, const std::string& scenario, bool pump, const StepFn& on_step) {
  tqtest::TempDir steps;
  // A pumped run passes "0" as the clock, because this loop then drives the clock itself.
  const std::string clock = pump ? "0" : std::to_string(tqtest::TickClock::now());
  auto result = std::make_shared<tqtest::RunResult>();
  const std::vector<std::string> argv{"/usr/bin/python3", std::string(TQ_SOURCE_DIR) + "/tests/remote/toh_peer.py",
                                      std::to_string(l.port), clock, steps.path(), scenario};
  // Captures argv and the shared result by value, so the task never refers to this stack frame.
  tqtest::Task peer([=] { *result = tqtest::run_program(argv); });
  std::set<std::string> done;
  std::string faults;
  while (!peer.done()) {
    for (const std::string& name : step_files(steps.path())) {
      // The step file stays in the directory, so the done set makes each step handled only once
      // across polls.
      if (!done.insert(name).second) continue;
      if (on_step) faults += on_step(name, tqtest::read_file(steps.file(name)));
      // Written only after on_step returns, so its checks run before the acknowledgement appears.
      tqtest::write_file(steps.file(name + ".go"), "");
    }
    if (pump) {
      tqtest::TickClock::move(2);
      tq::empty_reply_pass();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Output of exactly "ok\n" keeps stderr out. Any other output gets stderr appended, and the
  // fault texts from on_step always follow.
  return (result->out == "ok\n" ? result->out : result->out + result->err) + faults;
}

bool any_session(const std::function<bool(tq::ToH_ENTRY*)>& pred) {
  // The lock is held for the whole walk, so pred runs under it.
  LOCK_SCOPE(tq::ToH_lock);
  for (tq::ToH_ENTRY* b : tq::ToH_hash)
    for (tq::ToH_ENTRY* e = b; e; e = e->next)
      if (pred(e)) return true;
  return false;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes at at + 1, so overlapping matches count: count("aaa", "aa") is 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string random_head(std::mt19937& rng) {
  static const char* const kPieces[] = {"GET ", "POST ", "/", "HTTP/1.", "0", "1", "\r\n", "\n", " ", "\t",
                                        "Content-Length: ", "Content-Type: ", "Connection: ", "keep-alive",
                                        "Transfer-Encoding: ", "chunked", ";", "=", "HTTP", "0x", "-", "9999999999"};
  std::string h;
  const int n = int(rng() % 40);
  for (int i = 0; i < n; ++i) {
    // About one piece in eight is a raw byte from 0 to 255, NUL included. With n from 0 to 39, the
    // head can be empty.
    if (rng() % 8 == 0)
      h += char(rng() % 256);
    else
      h += kPieces[rng() % std::size(kPieces)];
  }
  return h;
}

}  // namespace remotetest
