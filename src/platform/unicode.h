// Unicode helpers on UTF-8 texts, backed by ICU for character properties.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hollin::unicode {

bool is_valid_utf8(std::string_view bytes);

// The place of the first byte at or after `from` that is not ASCII (the size when there is none).
size_t skip_ascii(std::string_view bytes, size_t from);

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subsequence.
std::string lossy(std::string_view bytes);

// Removes White_Space characters at both ends (the text must be valid UTF-8).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_white_space(char32_t c);

// Decodes one scalar at text[i]; advances i. The text must be valid UTF-8.
char32_t next_scalar(std::string_view text, size_t& i);
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values.
size_t scalar_count(std::string_view text);

// Full Unicode lower-casing (as in special casing, without locale).
std::string to_lower(std::string_view text);

}  // namespace hollin::unicode
