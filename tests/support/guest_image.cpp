/*
 * Builds bootable ext4 root file systems for guest tests out of busybox, the built init, and
 * selected host programs with their shared libraries. `make_guest_image` lays out the tree with
 * `make_guest_tree`, copies each program in with `add_host_program`, and then runs mkfs.ext4 to
 * turn the directory into a 64M image. External tools run through `run_checked`, which throws with
 * the tool's stderr. `guest_boot_unavailable` reports the first missing prerequisite so that tests
 * can skip.
 */
#include "guest_image.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/process.hpp"

namespace retort::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusybox = "/bin/busybox";

// The exception carries git-style detail: the tool's stderr when it ran but failed, or the spawn
// error chain when it could not start.
std::string run_checked(const Command& cmd) {
  auto out = run_output_blocking(cmd);
  if (!out || !out->status.success())
    throw std::runtime_error(cmd.program + " failed: " + (out ? out->err : out.error().chain_text()));
  return out->out;
}

}  // namespace

// These paths are fixed at build time by preprocessor constants.
fs::path retort_init_path() { return RETORT_INIT_BINARY; }
fs::path firecracker_standin_path() { return RETORT_FIRECRACKER_STANDIN; }
fs::path egress_storm_path() { return RETORT_EGRESS_STORM; }

// Only the file name is kept. For example, /home/u/build/egress-storm becomes
// /usr/local/bin/egress-storm.
fs::path guest_program_path(const fs::path& program) { return fs::path("/usr/local/bin") / program.filename(); }

std::string guest_boot_unavailable() {
  // The checks run in order, and the first one that fails gives the reason.
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "needs loop devices";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (::access(kBusybox, X_OK) != 0) return "needs busybox-static (scripts/install-deps.sh)";
  return {};
}

void make_guest_tree(const fs::path& tree) {
  for (const char* dir : {"bin", "sbin", "etc", "proc", "sys", "dev", "run", "tmp", "workspace", "usr/bin"})
    fs::create_directories(tree / dir);
  fs::copy_file(kBusybox, tree / "bin/busybox", fs::copy_options::overwrite_existing);
  fs::copy_file(retort_init_path(), tree / "sbin/retort-init", fs::copy_options::overwrite_existing);
  std::istringstream applets(run_checked(Command(kBusybox, {"--list"})));
  // Every applet from `busybox --list` becomes a relative symlink, so each one resolves to
  // /bin/busybox inside the guest.
  for (std::string name; applets >> name;) {
    if (name == "busybox") continue;
    // Link errors are ignored, so running this again over an existing tree does not fail on links
    // that already exist.
    std::error_code ec;
    fs::create_symlink("busybox", tree / "bin" / name, ec);
  }
  // The init binds its own resolver and hosts files over these; names are
  // looked up in the hosts file first, as in a Debian image.
  std::ofstream(tree / "etc/resolv.conf").flush();
  std::ofstream(tree / "etc/hosts").flush();
  std::ofstream(tree / "etc/nsswitch.conf") << "hosts: files dns\n";
  std::ofstream(tree / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
}

void add_host_program(const fs::path& tree, const fs::path& program) {
  // Host path to guest path.
  std::vector<std::pair<fs::path, fs::path>> files = {{program, guest_program_path(program)}};
  // ldd prints "name => /path (address)" for a library and "/path (address)"
  // for the loader.
  std::istringstream lines(run_checked(Command("ldd", {program.string()})));
  for (std::string line; std::getline(lines, line);) {
    // Lines with no path, such as the vdso entry, are skipped.
    size_t start = line.find('/');
    if (start == std::string::npos) continue;
    // The path runs from the first slash up to the next space. For example, "libc.so.6 =>
    // /lib/x86_64-linux-gnu/libc.so.6 (0x...)" gives /lib/x86_64-linux-gnu/libc.so.6.
    fs::path library = line.substr(start, line.find(' ', start) - start);
    // The directories the guest init mounts over.
    for (const char* hidden : {"/tmp", "/run", "/dev", "/proc", "/sys", "/workspace"}) {
      if (library.string().starts_with(std::string(hidden) + "/"))
        throw std::runtime_error(library.string() + " would be hidden in the guest by its " + hidden);
    }
    files.emplace_back(library, library);
  }
  for (const auto& [host, guest] : files) {
    fs::path target = tree / guest.relative_path();
    fs::create_directories(target.parent_path());
    // The source is resolved through canonical, so a symlinked library is copied as a regular file
    // under the name the loader asks for.
    fs::copy_file(fs::canonical(host), target, fs::copy_options::overwrite_existing);
  }
}

fs::path make_guest_image(const fs::path& dir, const std::vector<fs::path>& host_programs) {
  make_guest_tree(dir / "tree");
  for (const auto& program : host_programs) add_host_program(dir / "tree", program);
  fs::path image = dir / "rootfs.ext4";
  // With -d, the image is filled from the tree directory, and -F lets mkfs write to a plain file.
  run_checked(Command("mkfs.ext4", {"-q", "-F", "-d", (dir / "tree").string(), image.string(), "64M"}));
  return image;
}

}  // namespace retort::testing
