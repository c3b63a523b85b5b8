// Path arithmetic on texts, with the component rules the program relies on: repeated and trailing
// separators are ignored when taking components, "." components in the middle are skipped, and a
// joined absolute path replaces the base. std::filesystem differs on trailing slashes, so it is not
// used for this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hollin::path {

// base joined with rel: rel when it is absolute, else base + "/" + rel ("/" only when base does not
// already end with one; an empty base gives rel).
std::string join(std::string_view base, std::string_view rel);

// The last component when it is a normal name (not "..", not the root); none otherwise.
// "/home/u/zod/" -> "zod", "/" -> none, "a/.." -> none, "a/." -> "a".
std::optional<std::string> file_name(std::string_view p);

// The path without its last component; none for the root, a bare prefix or an empty path.
// "/home/u" -> "/home", "/a" -> "/", "zod" -> "", "/" -> none.
std::optional<std::string> parent(std::string_view p);

// The path without its trailing "/"s; the root stays "/". "/s/zod//" -> "/s/zod".
std::string_view without_trailing_slashes(std::string_view p);

// The path in lexical normal form: repeated separators collapsed, "." components dropped, no
// trailing "/" (the root stays "/"). ".." is kept as it is: only the file system knows where it
// leads once links are involved. "/piers/./zod", "/piers//zod/" -> "/piers/zod"; "./zod" -> "zod";
// "." -> ".".
std::string lexically_normal(std::string_view p);

// file_name without its final extension (the part from the last "." on, unless that "." is the
// first character). "a/zod.key" -> "zod", ".key" -> ".key", "a.b.c" -> "a.b".
std::optional<std::string> file_stem(std::string_view p);

}  // namespace hollin::path
