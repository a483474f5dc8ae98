/*
 * Tests apply_layer, which unpacks one gzip tar layer onto a root directory. The cases cover
 * whiteouts, opaque markers, paths leading outside the root, links, device nodes, sparse files,
 * modes, times and damaged input. Small builders make TarEntry values, write_layer packs them into
 * a file, and apply_file opens that file and hands its descriptor to apply_layer. snapshot then
 * describes the resulting tree as strings that each case compares with an expected map. A case's
 * layers are applied in order onto the same root, so later layers act on what earlier ones left.
 */
#include "images/oci_layer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "base/unique_fd.hpp"
#include "layer_fixture.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;
using testing::write_file;
using testing::write_layer;
using Layer = std::vector<TarEntry>;
using Tree = std::map<std::string, std::string>;

// These builders make TarEntry values. Files default to mode 0644 and directories to 0755, and
// symbolic links are given 0777.
TarEntry file(std::string path, std::string data, mode_t mode = 0644) {
  return {std::move(path), TarEntry::File, std::move(data), mode};
}
TarEntry dir(std::string path, mode_t mode = 0755) { return {std::move(path), TarEntry::Dir, "", mode}; }
TarEntry symlink(std::string path, std::string target) {
  return {std::move(path), TarEntry::Symlink, std::move(target), 0777};
}
// The target travels in `data`, as it does for symbolic links.
TarEntry hardlink(std::string path, std::string target) {
  return {std::move(path), TarEntry::Hardlink, std::move(target)};
}
// Device numbers of nothing that matters: were an entry ever opened instead of
// made, no disk of the host would be written.
TarEntry node(std::string path, TarEntry::Kind kind, dev_t rdev = 0, mode_t mode = 0644) {
  TarEntry e{std::move(path), kind, "", mode};
  e.rdev = rdev;
  return e;
}
// `head` is the data written and `size` is the file's full length. 1ll << 40 gives 1099511627776
// bytes in the case below, far more than the layer holds.
TarEntry sparse(std::string path, std::string head, long long size) {
  TarEntry e = file(std::move(path), std::move(head));
  e.sparse_size = size;
  return e;
}

// Everything under `root`, links not followed: "d755", "f644:content",
// "l:target", "c666:1,3" and "b660:7,200" for device nodes, "p644" for a FIFO,
// "f644:<size> bytes, sparse" for a file taking less room than its size. Nodes
// and sparse files are never read.
Tree snapshot(const fs::path& root) {
  Tree out;
  // The iterator does not descend through directory symlinks by default, so a link to the outside
  // directory is listed but not entered.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode))
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = fmt::format("d{:o}", st.st_mode & 07777);
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
      out[rel] = fmt::format("{}{:o}:{},{}", S_ISCHR(st.st_mode) ? 'c' : 'b', st.st_mode & 07777, major(st.st_rdev),
                             minor(st.st_rdev));
    else if (S_ISFIFO(st.st_mode))
      out[rel] = fmt::format("p{:o}", st.st_mode & 07777);
    else if (st.st_blocks * 512 < st.st_size)
      out[rel] = fmt::format("f{:o}:{} bytes, sparse", st.st_mode & 07777, st.st_size);
    else
      out[rel] = fmt::format("f{:o}:{}", st.st_mode & 07777, testing::read_file(it->path()));
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // Each search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

Result<void> apply_file(const fs::path& root, const fs::path& layer) {
  // UniqueFd closes the layer file when this returns, after apply_layer has read it through the
  // descriptor.
  UniqueFd fd(::open(layer.c_str(), O_RDONLY | O_CLOEXEC));
  return apply_layer(root, fd.get());
}

struct Case {
  std::string name;
  std::vector<Layer> layers;
  Tree expected;
  std::string error = {};  // the failing layer's error chain; empty when all apply
};

// Each case applies its layers in order onto an empty root beside a directory
// "outside" holding one file, which must never change; "{out}" in a path or link
// target stands for that directory's absolute path.
TEST(ApplyLayer, WhiteoutsPathsAndLinks) {
  // Within one layer, entries act in order. In the third case a/.wh.x deletes x from the first
  // layer, and the following a/x writes it back as "2". An opaque marker clears only what earlier
  // layers put in usr/share, so usr/share/c of the same layer survives. ".wh.." and ".wh..." name
  // "." and "..", and do nothing.
  const std::vector<Case> cases = {
      {"whiteout removes a file of an earlier layer",
       {{file("etc/passwd", "root"), file("etc/group", "g")}, {file("etc/.wh.passwd", "")}},
       {{"etc", "d755"}, {"etc/group", "f644:g"}}},
      {"opaque marker empties the directory, later entries stay",
       {{file("usr/share/a", "a"), file("usr/share/d/b", "b"), file("usr/keep", "k")},
        {file("usr/share/.wh..wh..opq", ""), file("usr/share/c", "c")}},
       {{"usr", "d755"}, {"usr/keep", "f644:k"}, {"usr/share", "d755"}, {"usr/share/c", "f644:c"}}},
      {"whiteout of a missing name, then a name deleted and written again",
       {{file("a/x", "1")}, {file("a/.wh.nothing", ""), file("a/.wh.x", ""), file("a/x", "2")}},
       {{"a", "d755"}, {"a/x", "f644:2"}}},
      {"whiteout removes a whole directory, and a symbolic link but not its target",
       {{file("d/sub/f", "f"), file("t/real", "r"), symlink("l", "t")}, {file(".wh.d", ""), file(".wh.l", "")}},
       {{"t", "d755"}, {"t/real", "f644:r"}}},
      {"absolute paths count from the root",
       {{file("/etc/hosts", "h"), file("/etc/abs", "a")}, {file("/etc/.wh.hosts", "")}},
       {{"etc", "d755"}, {"etc/abs", "f644:a"}}},
      {"entries and whiteouts holding '..' do nothing",
       {{file("../escape", "x"), file("a/../../escape2", "x"), file("keep", "k")},
        {file("x/../.wh.keep", ""), file("../.wh.outside", ""), file(".wh...", ""), file(".wh..", "")}},
       {{"keep", "f644:k"}}},
      {"symbolic link planted by an earlier entry is not written through",
       {{symlink("evil", "{out}"), file("evil/pwned", "x")}},
       {{"evil", "l:{out}"}},
       "unpack tar entry: evil leads out of the destination directory"},
      {"relative symbolic link planted by an earlier layer is not written through",
       {{symlink("evil", "../outside")}, {file("evil/pwned", "x")}},
       {{"evil", "l:../outside"}},
       "unpack tar entry: evil leads out of the destination directory"},
      {"symbolic link inside the root may be written through",
       {{dir("real"), symlink("alias", "real")}, {file("alias/f", "f")}},
       {{"alias", "l:real"}, {"real", "d755"}, {"real/f", "f644:f"}}},
      {"an entry replaces a symbolic link instead of following it",
       {{symlink("link", "{out}/keep")}, {file("link", "mine")}},
       {{"link", "f644:mine"}}},
      {"whiteouts and opaque markers never act through a link out of the root",
       {{symlink("evil", "{out}")}, {file("evil/.wh.keep", ""), file("evil/.wh..wh..opq", "")}},
       {{"evil", "l:{out}"}}},
      {"hard link inside the root",
       {{file("a", "data")}, {hardlink("b", "a"), hardlink("c", "/a")}},
       {{"a", "f644:data"}, {"b", "f644:data"}, {"c", "f644:data"}}},
      {"hard link climbing out of the root is refused",
       {{hardlink("stolen", "../outside/keep")}},
       {},
       "unpack tar entry: hard link target ../outside/keep lies outside the destination directory"},
      {"hard link through a link out of the root is refused",
       {{symlink("evil", "{out}")}, {hardlink("stolen", "evil/keep")}},
       {{"evil", "l:{out}"}},
       "unpack tar entry: evil leads out of the destination directory"},
      {"device nodes and FIFOs are made inside the root, never opened",
       {{node("dev/null", TarEntry::CharDevice, makedev(1, 3), 0666), node("dev/loop200", TarEntry::BlockDevice, makedev(7, 200), 0660),
         node("run/fifo", TarEntry::Fifo)}},
       {{"dev", "d755"}, {"dev/loop200", "b660:7,200"}, {"dev/null", "c666:1,3"}, {"run", "d755"}, {"run/fifo", "p644"}}},
      {"a device node through a link out of the root is refused",
       {{symlink("evil", "{out}")}, {node("evil/loop200", TarEntry::BlockDevice, makedev(7, 200))}},
       {{"evil", "l:{out}"}},
       "unpack tar entry: evil leads out of the destination directory"},
      {"a file replaces a device node of an earlier layer instead of writing into it",
       {{node("dev/null", TarEntry::CharDevice, makedev(1, 3), 0666)}, {file("dev/null", "mine")}},
       {{"dev", "d755"}, {"dev/null", "f644:mine"}}},
      {"a file far larger than any image takes only the room of its data",
       {{sparse("big", std::string(4096, 'x'), 1ll << 40)}},
       {{"big", "f644:1099511627776 bytes, sparse"}}},
      {"read-only directory still receives its entries and keeps its mode",
       {{dir("ro", 0555), file("ro/f", "f", 0444)}},
       {{"ro", "d555"}, {"ro/f", "f444:f"}}},
      {"special permission bits are kept",
       {{file("bin/su", "s", 04755), file("bin/sg", "g", 02755), dir("tmp", 01777)}},
       {{"bin", "d755"}, {"bin/sg", "f2755:g"}, {"bin/su", "f4755:s"}, {"tmp", "d1777"}}},
      {"a file replaces a directory and a directory keeps its contents",
       {{file("d/x", "x"), file("e/y", "y")}, {file("d", "now a file"), dir("e", 0700)}},
       {{"d", "f644:now a file"}, {"e", "d700"}, {"e/y", "f644:y"}}},
  };

  for (const auto& c : cases) {
    // Each case gets a fresh base directory, so neither the root nor the outside file carries
    // state between cases.
    TempDir base;
    const fs::path root = base / "root";
    const fs::path outside = base / "outside";
    fs::create_directories(root);
    write_file(outside / "keep", "keep");
    const std::string out = outside.string();
    std::string error;
    // Applying stops at the first failing layer, and its error chain is what the case names.
    for (size_t i = 0; i < c.layers.size() && error.empty(); ++i) {
      Layer layer = c.layers[i];
      for (auto& e : layer) {
        // {out} is substituted in paths and in data, which holds the targets of symbolic and hard
        // links.
        e.path = replace_all(e.path, "{out}", out);
        e.data = replace_all(e.data, "{out}", out);
      }
      write_layer(base / "layer.tgz", layer);
      auto r = apply_file(root, base / "layer.tgz");
      if (!r) error = r.error().chain_text();
    }
    // Error texts from the kernel carry "(os error N)"; the cases name their own texts.
    EXPECT_EQ(error, c.error) << c.name;
    Tree expected;
    for (const auto& [k, v] : c.expected) expected[k] = replace_all(v, "{out}", out);
    EXPECT_EQ(snapshot(root), expected) << c.name;
    // The outside file must keep its content and mode whatever the case did.
    EXPECT_EQ(snapshot(outside), (Tree{{"keep", "f644:keep"}})) << c.name;
  }
}

TEST(ApplyLayer, ModificationTimesAreApplied) {
  TempDir base;
  fs::create_directories(base / "root");
  TarEntry f = file("d/f", "x");
  f.mtime = 1234567890;
  TarEntry d = dir("d");
  d.mtime = 1111111111;
  TarEntry l = symlink("d/l", "f");
  l.mtime = 1222222222;
  // d is written before f and l, and creating them inside it updates its modification time.
  write_layer(base / "layer.tgz", {d, f, l});
  ASSERT_TRUE(apply_file(base / "root", base / "layer.tgz").ok());
  struct stat st;
  ASSERT_EQ(::lstat((base / "root/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  // lstat reads the link's own time, not its target's.
  ASSERT_EQ(::lstat((base / "root/d/l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1222222222);
  // The directory's time is set after its entries were written.
  ASSERT_EQ(::lstat((base / "root/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1111111111);
}

TEST(ApplyLayer, LayerThatIsNotGzipOrIsCutShort) {
  TempDir base;
  fs::create_directories(base / "root");
  // false writes the tar without gzip, and apply_layer then fails while reading the first entry.
  write_layer(base / "plain.tar", {file("a", "a")}, false);
  auto plain = apply_file(base / "root", base / "plain.tar");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "read tar entry") << plain.error().chain_text();

  // b comes after a long entry. The half-length file must fail with either a header read error or
  // an unpack error, leaving b unwritten.
  write_layer(base / "full.tgz", {file("a", std::string(200000, 'a')), file("b", "b")});
  std::string bytes = testing::read_file(base / "full.tgz");
  write_file(base / "cut.tgz", bytes.substr(0, bytes.size() / 2));
  auto cut = apply_file(base / "root", base / "cut.tgz");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().message() == "read tar entry" || cut.error().message() == "unpack tar entry")
      << cut.error().chain_text();
  EXPECT_FALSE(fs::exists(base / "root/b"));
}

}  // namespace
}  // namespace retort
