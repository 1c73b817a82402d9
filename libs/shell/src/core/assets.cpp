/*
 * Serves embedded, brotli-compressed files by request path. serve_asset maps the path to a stored
 * key with fallbacks, decompresses that key's bytes under a size cap, and labels the body with a
 * media type taken from the key's extension.
 */
#include "tf/shell/assets.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>

namespace tf::shell {

std::string resolve_asset_key(const EmbeddedAssets& assets, std::string_view request_path) {
  // An empty path becomes "/index.html" after the slash is added.
  std::string path = request_path.empty() ? std::string("index.html") : std::string(request_path);
  if (path.front() != '/') path.insert(path.begin(), '/');
  // Tried in order: for "about" these are "/about", "/about.html" and "/about/index.html";
  // anything else falls back to "/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (assets.files.count(candidate) != 0) return candidate;
  }
  return "/index.html";
}

Result<std::string, std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return err(std::string("brotli decoder could not be created"));
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::uint8_t buffer[16384];
  // Starting at NEEDS_MORE_OUTPUT runs the loop at least once; it repeats while the decoder fills
  // the whole 16 KiB buffer.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::string failure;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Append just what this round wrote: buffer size minus the space left.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    // Checked after each chunk, so decoding stops once the output passes the limit, by at most one
    // buffer.
    if (out.size() > limit) {
      failure = "decoded content exceeds its size limit";
      break;
    }
  }
  // A size failure is kept as is; otherwise the final decoder result is classified.
  if (failure.empty()) {
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      failure = fmt::format("corrupt brotli stream: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
    } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      failure = "truncated brotli stream";
    } else if (avail_in != 0) {
      failure = "trailing bytes after brotli stream";
    }
  }
  // Reached on every path after creation, so the decoder is always destroyed.
  BrotliDecoderDestroyInstance(state);
  if (!failure.empty()) return err(std::move(failure));
  return out;
}

// Suffix test is case-sensitive: "INDEX.HTML" gets "application/octet-stream".
std::string_view media_type_for(std::string_view key) {
  auto ends = [&](std::string_view ext) {
    return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

Result<ServedAsset, std::string> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  ServedAsset served;
  served.key = resolve_asset_key(assets, request_path);
  auto it = assets.files.find(served.key);
  // Happens when even the "/index.html" fallback is not embedded.
  if (it == assets.files.end()) return err(fmt::format("no content for {}", served.key));
  auto body = brotli_decode(it->second);
  if (!body) return err(fmt::format("content {} could not be decoded: {}", served.key, body.error()));
  served.media_type = std::string(media_type_for(served.key));
  served.body = std::move(body).value();
  return served;
}

}  // namespace tf::shell
