// What a test needs to see the kernel log lines of packets dropped inside its
// own network namespaces: the global switch that lets the kernel write them,
// and a journal of the test's own that `journalctl` can follow.
#pragma once

#include "base/process.hpp"
#include "base/unique_fd.hpp"

namespace retort::testing {

// Holds net.netfilter.nf_log_all_netns at 1 in the initial namespace while it
// lives. The switch is global: every holder, in any test process, shares it
// through lock files, the first one saves the earlier value and the last one
// restores it. A holder that died without restoring leaves the saved value in
// place for the next one to restore.
class NfLogAllNetns {
 public:
  NfLogAllNetns();
  ~NfLogAllNetns();
  NfLogAllNetns(const NfLogAllNetns&) = delete;
  NfLogAllNetns& operator=(const NfLogAllNetns&) = delete;

 private:
  UniqueFd users_;
};

// A systemd-journald of the calling process's own: the process moves to a
// private mount namespace whose /run and /var/log/journal are fresh and empty,
// so the journal and `journalctl` run there touch nothing of the host's. Call
// it while the process has a single thread (every later thread shares the
// namespace), in a process that ends with the test.
class PrivateJournal {
 public:
  PrivateJournal();
  ~PrivateJournal();
  PrivateJournal(const PrivateJournal&) = delete;
  PrivateJournal& operator=(const PrivateJournal&) = delete;

 private:
  Child journald_;
};

}  // namespace retort::testing
