// What the start-up found of the program's data files (the ship list, the schedules), which
// decides what their saves may do.
//
// A file is damaged only by what it is: its text does not parse or passes its bound, or it is not
// a regular file. Such a file is kept aside as "<file>.bad-<unix time>" before the first save
// replaces it. A file that the system would not let the start-up read (out of descriptors or
// memory, an I/O error, no permission) may well be whole: every save of it in this run is refused
// with the system's text, and it stays as it is for the next start to read. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"

namespace hollin {

class DataFiles {
 public:
  void found_damaged(const std::string& file);
  void found_unreachable(const std::string& file, std::string error);

  // Reads `file` for the start-up with `parse`: its list, or an empty one when the file is missing,
  // damaged or unreachable (the last two noted). Nothing is printed.
  template <class T>
  std::vector<T> load(const std::string& file, Result<std::vector<T>> (*parse)(std::string_view));

  // The system's text when the start-up could not read `file`; none when it could.
  std::optional<std::string> unreadable(const std::string& file);
  struct Unread {
    std::string file;
    std::string error;
  };
  // Every file the start-up could not read, in file name order.
  std::vector<Unread> unread();

  // Called by each save of `file` before it writes. The refusal when the file could not be read,
  // else a damaged file moved aside, once, with a line saying so ("[hollin] Kept unreadable {what}
  // file as {copy}").
  [[nodiscard]] Status before_save(const std::string& file, std::string_view what);

 private:
  // The text of `file`, or none (noted as above).
  std::optional<std::string> read(const std::string& file);

  struct Found {
    bool damaged = false;
    std::optional<std::string> unreachable;  // the system's text
  };
  std::mutex mu_;
  std::map<std::string, Found> found_;
};

// What an action that would have to save `file` first (the ship's `what`: its record, its
// schedules) answers when the start-up could not read it, before it starts anything.
std::string unread_file_refusal(const std::string& file, const std::string& error, const std::string& what);

template <class T>
std::vector<T> DataFiles::load(const std::string& file, Result<std::vector<T>> (*parse)(std::string_view)) {
  try {
    std::optional<std::string> text = read(file);
    if (!text) return {};
    auto parsed = parse(*text);
    if (parsed) return std::move(parsed).value();
    found_damaged(file);
  } catch (const std::bad_alloc&) {
    // Memory is the system's to give: the text may be fine.
    found_unreachable(file, os_error_text(ENOMEM));
  }
  return {};
}

}  // namespace hollin
