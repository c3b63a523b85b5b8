// Which folder a path names. Pier paths stay the texts they were sent as (records, lists, events);
// every safety check that must see one folder however it is reached (a link, a bind mount, "..",
// a doubled or trailing "/", a relative path) compares these identities instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hollin::fs {

struct FolderId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  // The components below (dev, ino) that are not there (yet), "/"-joined; empty when the path is
  // there itself.
  std::string rest;

  bool operator==(const FolderId&) const = default;
  // One text per identity, for maps and lane names.
  std::string key() const;
};

// The device and inode of what `p` names, following links (a bind mount of a folder is that
// folder). For a path that is not there, the nearest ancestor that is, with the remaining
// components as text, so two spellings of one folder still to be made compare equal. Relative
// paths are read against the working folder. A path that cannot be one (an interior NUL) is an
// identity of its own. Touches the file system: never with a lock of ShipState held, never on the
// window's thread.
FolderId folder_id(std::string_view p);

// Whether `p` leads to the folder `was` (an earlier folder_id) now. A folder that was not there
// yet when `was` was read is the one made since at that place: `p` leads to the same existing
// ancestor and then to the same remaining components. Touches the file system, as folder_id.
bool still_leads_to(std::string_view p, const FolderId& was);

// folder_id(p), then the identity of each folder above it as the kernel walks "..", ending with
// the root folder. For a path that is not there, the walk starts at its nearest existing ancestor.
std::vector<FolderId> folder_and_ancestors(std::string_view p);

}  // namespace hollin::fs
