// The embedded web interface: every file of the built interface, brotli-compressed, sorted by web
// path, generated at build time. Nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hollin::bridge {

struct EmbeddedAsset {
  std::string_view path;  // web path, "/index.html"
  std::string_view mime;  // Content-Type
  const uint8_t* data;    // brotli stream
  size_t size;
};

struct AssetTable {
  const EmbeddedAsset* entries = nullptr;  // ascending by path (byte order)
  size_t count = 0;

  // Binary search on the exact path; nullptr when there is no such file.
  const EmbeddedAsset* find(std::string_view path) const;
};

// The web path a request asks for: the URI's path without query and fragment, "/" meaning
// "/index.html".
std::string asset_path_for(std::string_view uri_path);

Result<std::string> decompress(const EmbeddedAsset& asset);

// The program's table (generated into the shell); an empty table where no interface is built in.
const AssetTable& embedded_assets();

}  // namespace hollin::bridge
