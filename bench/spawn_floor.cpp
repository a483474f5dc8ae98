// The least a supervised run of one command must do, with nothing else: spawn
// the command and wait for it, and write a run's three records (the spec, the
// first meta and the last meta) durably, as retort-core does. run_true_bench.sh
// sets it beside a real run, so that the cost of making the agent's process on
// the machine at hand is not taken for the program's own. With "-" for DIR it
// writes nothing: what one more process costs, apart from the records.
//
// Usage: spawn_floor DIR|- COMMAND [ARG...]   (DIR: an existing directory)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

bool write_durably(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_floor DIR|- COMMAND [ARG...]\n");
    return 2;
  }
  const bool records = std::string(argv[1]) != "-";
  std::string dir = std::string(argv[1]) + "/run-" + std::to_string(::getpid());
  if (records) {
    if (::mkdir(dir.c_str(), 0700) != 0) return 1;
    if (!write_durably(dir + "/spec.json", "{}") || !write_durably(dir + "/meta.json", "{}")) return 1;
  }
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 1;
  if (records && !write_durably(dir + "/meta.json", "{\"ended\":true}")) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
