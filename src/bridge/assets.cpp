/*
 * Finds an embedded web file by request path and unpacks it in memory. A request URI is first
 * reduced to a table path, which is then looked up by exact match, and the entry found is
 * decompressed. Each decompress call unpacks anew, as no result is kept.
 */
#include "bridge/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace hollin::bridge {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  const EmbeddedAsset* end = entries + count;
  const EmbeddedAsset* it =
      std::lower_bound(entries, end, path, [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

std::string asset_path_for(std::string_view uri_path) {
  // Cutting first lets "/?x=1" become "/" and so the index page.
  auto cut = uri_path.find_first_of("?#");
  if (cut != std::string_view::npos) uri_path = uri_path.substr(0, cut);
  if (uri_path.empty() || uri_path == "/") return "/index.html";
  return std::string(uri_path);
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return Err("brotli decoder unavailable");
  std::string out;
  size_t avail_in = asset.size;
  const uint8_t* next_in = asset.data;
  BrotliDecoderResult r;
  do {
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the space left unused, so the difference is what this round wrote.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // The whole stream was supplied at once, so a decoder still asking for input means it is cut
  // short, which counts as corrupt.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return Err("corrupt embedded asset " + std::string(asset.path));
  return out;
}

// Builds without the interface (tests, benchmarks, fuzzers) see an empty table; the program's
// generated table, a strong definition, takes this one's place when it is linked in.
[[gnu::weak]] const AssetTable& embedded_assets() {
  static const AssetTable empty;
  return empty;
}

}  // namespace hollin::bridge
