// peak_rss USAGE PROGRAM [ARGS...]: runs PROGRAM with this process's environment and writes its
// peak resident kilobytes and CPU seconds (user + system) to USAGE; exits with its status.
// The benchmark starts jobs through this small program because the kernel counts the resident
// pages of the process a job is spawned from in the job's own peak: spawned straight from the
// benchmark, a job would count the fakes' data set.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 127;
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ofstream out(argv[1], std::ios::trunc);
  out << usage.ru_maxrss << ' ' << cpu << '\n';
  if (!out.flush()) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
