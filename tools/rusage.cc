// Runs a command and reports what it cost, from the kernel's own accounting of
// the child (wait4), to the microsecond: user and system CPU seconds, their
// sum, peak resident memory and wall-clock seconds.  The figures go to FILE
// (or standard error) as one line of "name value" pairs:
//
//   user 0.012345 system 0.023456 cpu 0.035801 maxrss_kib 4321 wall 30.012345
//
//   bramlo-rusage [-o FILE] COMMAND [ARGUMENT...]
//
// The exit status is the command's own (128 + the signal when a signal ended
// it; 127 when it could not be started).
#include <errno.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/timing.h"

namespace {

double seconds(const struct timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double monotonic() { return static_cast<double>(timing_monotonic_ns()) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  const char* report = nullptr;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
    report = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: bramlo-rusage [-o FILE] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const double start = monotonic();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("bramlo-rusage: fork");
    return 127;
  }
  if (child == 0) {
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "bramlo-rusage: cannot run %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru = {};
  pid_t done;
  do {
    done = wait4(child, &status, 0, &ru);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    std::perror("bramlo-rusage: wait4");
    return 127;
  }
  const double wall = monotonic() - start;

  FILE* out = stderr;
  if (report != nullptr) {
    out = std::fopen(report, "w");
    if (out == nullptr) {
      std::fprintf(stderr, "bramlo-rusage: cannot write %s: %s\n", report, std::strerror(errno));
      return 127;
    }
  }
  const double user = seconds(ru.ru_utime);
  const double system = seconds(ru.ru_stime);
  std::fprintf(out, "user %.6f system %.6f cpu %.6f maxrss_kib %ld wall %.6f\n", user, system,
               user + system, ru.ru_maxrss, wall);
  if (out != stderr) std::fclose(out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}
