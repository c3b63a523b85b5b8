#include "platform/paths.h"

#include <vector>

namespace hollin::path {
namespace {

enum class Kind { Root, CurDir, ParentDir, Normal };
struct Comp {
  Kind kind;
  std::string_view text;
  size_t begin;  // offset of the component in the path
};

// Components in the way the program reads paths: a leading "/" is the root, "." is kept only as the
// first component, empty components (repeated or trailing separators) vanish.
std::vector<Comp> components(std::string_view p) {
  std::vector<Comp> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Kind::Root, p.substr(0, 1), 0});
    while (i < p.size() && p[i] == '/') ++i;
  }
  bool first = out.empty();
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == ".") {
      if (first) out.push_back({Kind::CurDir, c, i});
    } else if (c == "..") {
      out.push_back({Kind::ParentDir, c, i});
    } else if (!c.empty()) {
      out.push_back({Kind::Normal, c, i});
    }
    first = false;
    i = j;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

}  // namespace

std::string join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::optional<std::string> file_name(std::string_view p) {
  auto comps = components(p);
  if (comps.empty() || comps.back().kind != Kind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

std::optional<std::string> parent(std::string_view p) {
  auto comps = components(p);
  if (comps.empty()) return std::nullopt;
  const Comp& last = comps.back();
  if (last.kind == Kind::Root) return std::nullopt;
  if (comps.size() == 1) return std::string();
  // Everything before the last component, without the separators that lead up to it; a parent that
  // is only the root keeps its "/".
  std::string_view before = p.substr(0, last.begin);
  size_t end = before.size();
  while (end > 0 && before[end - 1] == '/') --end;
  if (end == 0) return std::string("/");
  // Drop a "." component the walk skipped between the parent and the last component.
  std::string_view prev = before.substr(0, end);
  const Comp& pc = comps[comps.size() - 2];
  size_t pend = pc.begin + pc.text.size();
  if (pc.kind == Kind::Root) return std::string("/");
  return std::string(prev.substr(0, pend));
}

std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string lexically_normal(std::string_view p) {
  std::string out;
  bool absolute = !p.empty() && p[0] == '/';
  if (absolute) out.push_back('/');
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j;
    if (c.empty() || c == ".") continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c);
  }
  if (out.empty() && !p.empty()) out = ".";
  return out;
}

std::optional<std::string> file_stem(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

}  // namespace hollin::path
