// A model runtime's pull stream and tags reply. The input is split into chunks at 0x01 bytes, as
// the transport may cut it anywhere; each chunk is applied to a session as it arrives. The whole
// input is also read as a tags reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/model_manager/pull_stream.hpp"
#include "tf/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightweave_core::model_manager::download;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  DownloadSession session;
  for (;;) {
    const auto cut = rest.find('\x01');
    const std::string_view chunk = rest.substr(0, cut);
    if (apply_pull_chunk(session, "model:tag", chunk)) break;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  (void)session.status();
  for_each_piece(std::string_view(reinterpret_cast<const char*>(data), size), [](std::string_view piece) {
    if (auto line = decode_pull_line(piece)) (void)progress_from_line("model:tag", *line);
    return true;
  });

  // The tags reply: {"models": [{"name": ...}, ...]}.
  auto tags = tf::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (tags && tags->is_object()) {
    auto it = tags->find("models");
    if (it != tags->end() && it->is_array()) {
      const auto names = model_names_from_tags(it->get<std::vector<tf::json::Value>>());
      if (names.size() > it->size()) std::abort();
    }
  }
  return 0;
}
