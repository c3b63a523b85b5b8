#include "platform/folder_id.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/fd.h"
#include "platform/paths.h"

namespace hollin::fs {
namespace {

// The longest leading part of a path that is there, and what follows it.
struct Found {
  bool valid = false;  // false: the text cannot name anything
  std::string base;
  struct stat st{};
  std::string rest;
};

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // "." never changes where a path leads; ".." does, once links are involved, and stays.
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& comps, size_t from, size_t to, std::string out) {
  for (size_t i = from; i < to; ++i) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(comps[i]);
  }
  return out;
}

Found find_existing(std::string_view p) {
  Found f;
  if (p.find('\0') != std::string_view::npos) return f;
  const bool absolute = !p.empty() && p[0] == '/';
  const auto comps = components(p);
  for (size_t k = comps.size();; --k) {
    std::string base = joined(comps, 0, k, absolute ? "/" : "");
    if (base.empty()) base = ".";
    // Any failure (missing, no permission, a loop of links) counts as not there.
    if (::stat(base.c_str(), &f.st) == 0) {
      f.valid = true;
      f.base = std::move(base);
      f.rest = joined(comps, k, comps.size(), "");
      return f;
    }
    if (k == 0) return f;
  }
}

FolderId id_of(const struct stat& st, std::string rest = {}) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::move(rest)};
}

}  // namespace

std::string FolderId::key() const {
  std::string k = std::to_string(dev) + ":" + std::to_string(ino);
  if (!rest.empty()) k += "/" + rest;
  return k;
}

FolderId folder_id(std::string_view p) {
  Found f = find_existing(p);
  if (!f.valid) return {0, 0, std::string(p)};  // inode 0 is no file's
  return id_of(f.st, std::move(f.rest));
}

bool still_leads_to(std::string_view p, const FolderId& was) {
  if (folder_id(p) == was) return true;
  if (was.rest.empty() || p.find('\0') != std::string_view::npos) return false;
  const auto comps = components(p);
  const size_t tail = components(was.rest).size();
  if (tail > comps.size() || joined(comps, comps.size() - tail, comps.size(), "") != was.rest) return false;
  std::string base = joined(comps, 0, comps.size() - tail, !p.empty() && p[0] == '/' ? "/" : "");
  if (base.empty()) base = ".";
  struct stat st{};
  return ::stat(base.c_str(), &st) == 0 && id_of(st) == FolderId{was.dev, was.ino, {}};
}

std::vector<FolderId> folder_and_ancestors(std::string_view p) {
  Found f = find_existing(p);
  if (!f.valid) return {folder_id(p)};
  std::vector<FolderId> out{id_of(f.st, f.rest)};
  if (!f.rest.empty()) out.push_back(id_of(f.st));
  // The walk goes through descriptors, so ".." is the kernel's, through links and mounts alike.
  std::string start = f.base;
  if (!S_ISDIR(f.st.st_mode)) start = path::parent(f.base).value_or("/");
  if (start.empty()) start = ".";
  Fd cur(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; cur.valid() && depth < 4096; ++depth) {
    struct stat st{};
    if (::fstat(cur.get(), &st) != 0) break;
    FolderId here = id_of(st);
    if (here == out.back()) {
      if (depth > 0) break;  // ".." of the root is the root
    } else {
      out.push_back(std::move(here));
    }
    cur = Fd(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return out;
}

}  // namespace hollin::fs
