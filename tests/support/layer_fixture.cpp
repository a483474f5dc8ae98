/*
 * Builds a tar layer with libarchive. One archive writer is set up, gzip-filtered when asked and
 * always in restricted pax format. Each TarEntry then gets a fresh entry header whose type, size
 * and link fields follow its kind, followed by the content bytes for regular files only. A failure
 * to open the output or to write a header throws std::runtime_error carrying libarchive's message.
 */
#include "layer_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace retort::testing {

void write_layer(const std::filesystem::path& out, const std::vector<TarEntry>& entries, bool gzip) {
  // The deleter archive_write_free releases the writer on every exit, including a throw from
  // inside the entry loop.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  if (gzip) archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& t : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), t.path.c_str());
    archive_entry_set_mtime(e.get(), t.mtime, 0);
    archive_entry_set_perm(e.get(), t.mode);
    switch (t.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The header declares the full sparse_size while one sparse run covers offset 0 to
        // data.size(): data "abc" with sparse_size 4096 gives a 4096-byte file of 3 data bytes and
        // a hole after them.
        if (t.sparse_size > 0) {
          archive_entry_set_size(e.get(), static_cast<la_int64_t>(t.sparse_size));
          archive_entry_sparse_add_entry(e.get(), 0, static_cast<la_int64_t>(t.data.size()));
        } else {
          archive_entry_set_size(e.get(), static_cast<la_int64_t>(t.data.size()));
        }
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), t.data.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is typed as a regular file naming its target; the data step below runs only
        // for File, so no content follows its header.
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), t.data.c_str());
        break;
      case TarEntry::CharDevice:
      case TarEntry::BlockDevice:
        archive_entry_set_filetype(e.get(), t.kind == TarEntry::CharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdev(e.get(), t.rdev);
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    // An empty file, like every non-file kind, gets its header alone.
    if (t.kind == TarEntry::File && !t.data.empty())
      archive_write_data(a.get(), t.data.data(), t.data.size());
  }
  archive_write_close(a.get());
}

}  // namespace retort::testing
