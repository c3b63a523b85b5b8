// Builds tar.gz archives in memory for the tests, with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace hollin::test {

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink };
  std::string path;
  std::string content;  // file contents, or the link target
  Kind kind = File;
  int mode = 0644;
};

// A libarchive writer in `format` that appends what it writes to `out`, gzip-compressed or not.
inline archive* memory_writer(std::string& out, bool gzip, int (*format)(archive*)) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  format(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write_cb = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) throw std::runtime_error("archive open");
  return a;
}

inline std::string make_tar(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  archive* a = memory_writer(out, gzip, archive_write_set_format_pax_restricted);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
    }
    archive_write_header(a, en);
    if (e.kind == TarEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A gzip stream of exactly these bytes (libarchive's raw format writes one entry's data as it is).
inline std::string gzip_bytes(const std::string& data) {
  std::string out;
  archive* a = memory_writer(out, true, archive_write_set_format_raw);
  archive_entry* en = archive_entry_new();
  archive_entry_set_pathname(en, "data");
  archive_entry_set_filetype(en, AE_IFREG);
  archive_write_header(a, en);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(en);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A tar.gz whose one entry is a GNU sparse file of `size` bytes that is all hole: it announces
// the size and carries no data at all.
inline std::string make_all_hole_sparse_tar(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  auto put = [&](size_t off, const std::string& s) { h.replace(off, s.size(), s); };
  auto octal = [](uint64_t v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(b) + std::string(1, '\0');
  };
  put(0, name);
  put(100, octal(0755, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(0, 12));  // no data blocks
  put(136, octal(0, 12));
  h[156] = 'S';
  put(257, "ustar  ");
  put(386, octal(size, 12));  // the one map entry: nothing at the very end
  put(398, octal(0, 12));
  put(483, octal(size, 12));  // the real size
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char cs[8];
  std::snprintf(cs, sizeof cs, "%06o", sum);
  h.replace(148, 7, cs, 7);
  return gzip_bytes(h + std::string(1024, '\0'));
}

}  // namespace hollin::test
