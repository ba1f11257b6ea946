#pragma once

// Test helper: runs a body in a forked child, for tests that move
// process-wide state (the deadline clock) or check what a fork inherits.

#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace virelantix::opawasm::test_support {

// Runs `child` in a forked process and returns its exit status: -2 when it
// did not exit normally, -1 when it has not ended within 60 seconds (it is
// killed then).
template <class F>
int in_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace virelantix::opawasm::test_support
