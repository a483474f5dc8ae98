// Guests for tests: a root file system made of Debian's busybox-static and the
// built retort-init, and the checks that decide whether a test can boot one
// with the stand-in Firecracker monitor.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace retort::testing {

// The built guest init and the stand-in monitor.
std::filesystem::path retort_init_path();
std::filesystem::path firecracker_standin_path();
// A guest agent's refusal storm, to copy into a guest with `add_host_program`.
std::filesystem::path egress_storm_path();

// Where `add_host_program` puts the host's `program` in a guest: a fixed
// directory on the guest init's default PATH. The host path will not do: the
// checkout may be under /tmp, which the guest covers with a tmpfs.
std::filesystem::path guest_program_path(const std::filesystem::path& program);

// Empty when this process can boot stand-in guests (root, loop devices, TAP
// devices, busybox); otherwise why not, for GTEST_SKIP.
std::string guest_boot_unavailable();

// Lays out a guest root file system under `tree`: busybox and its applets in
// /bin, /sbin/retort-init, the mount points the init uses, /etc/resolv.conf,
// /etc/hosts, and an /etc/nsswitch.conf that reads the hosts file first.
void make_guest_tree(const std::filesystem::path& tree);

// Copies the host's `program` into `tree` at `guest_program_path(program)`,
// with the shared libraries and the loader it links at their own paths, for a
// guest that needs a tool busybox lacks (git). Throws for a library the guest
// would not see.
void add_host_program(const std::filesystem::path& tree, const std::filesystem::path& program);

// `make_guest_tree` in `dir`/tree with `host_programs` added, then an ext4 image
// of it at `dir`/rootfs.ext4.
std::filesystem::path make_guest_image(const std::filesystem::path& dir,
                                       const std::vector<std::filesystem::path>& host_programs = {});

}  // namespace retort::testing
