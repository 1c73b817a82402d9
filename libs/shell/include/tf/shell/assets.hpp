#pragma once
// An application's own content, compiled into the program as Brotli streams (tf_shell_embed_content
// in this library's CMakeLists.txt writes the table), and the rules by
// which a request under the app scheme finds its file.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tf/result.hpp"

namespace tf::shell {

// A read-only map from a path ("/index.html") to the Brotli stream of one file, with the two
// content-security hash lists beside it (both empty: no content-security policy is sent).
struct EmbeddedAssets {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  std::vector<std::string> global_hashes;
  std::vector<std::string> html_hashes;
};

// The table key that serves a request path: the path (empty: "index.html", always with a leading
// "/") as it stands, then with ".html", then with "/index.html" appended; otherwise "/index.html".
std::string resolve_asset_key(const EmbeddedAssets& assets, std::string_view request_path);

// Decompresses one Brotli stream; refuses output larger than `limit` bytes.
Result<std::string, std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t limit = 64u << 20);

// The media type of a table key, by its extension.
std::string_view media_type_for(std::string_view key);

struct ServedAsset {
  std::string key;
  std::string media_type;
  std::string body;
};

// Resolves and decodes the answer to one request path. Errors: the table has no entry for the
// resolved key, or the stored stream does not decode.
Result<ServedAsset, std::string> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

}  // namespace tf::shell
