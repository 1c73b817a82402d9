// The agent's reads of requests (the transport's request_reads.hpp) over any bytes cut at any
// points: the HTTP parser with the agent's checks around it, stepped as a connection steps it,
// head then body then the next request on the same connection. Every cutting of the same bytes
// gets the same verdicts; no byte is judged twice, none is handed to the parser more than twice
// (a field line's next byte goes once with that line and again with its own); the parser never
// reads a request otherwise than the agent's checks; a first head that the parser alone refuses,
// handed every byte at once, is refused by the reads too, so that no head waits for bytes that
// cannot mend it; and nothing crashes, Boost.Beast's assertions included (they stay on in this
// target and in the reads it drives, tests/fuzz/CMakeLists.txt).
//
// An input is a byte choosing the bounds (0: the transport's own; else small ones, so that a bound
// falls within a short input), a byte seeding random cuts, then the stream.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/agent_server/http_transport.hpp"
#include "request_reads.hpp"

namespace {

using namespace nightweave_core::agent_server;
using transport::RequestParser;
using transport::RequestReads;

// At most this many requests are read from one stream.
constexpr int kRequests = 8;

std::string text_of(const boost::system::error_code& ec) {
  return ec ? std::string(ec.category().name()) + ":" + std::to_string(ec.value()) : std::string("ok");
}

// The verdicts of the reads of `stream` arriving in `pieces` (their ends), one line each.
std::vector<std::string> read_all(std::string_view stream, const std::vector<std::size_t>& ends,
                                  const transport::ReadBounds& bounds) {
  std::vector<std::string> verdicts;
  RequestReads reads(bounds);
  std::optional<RequestParser> parser;
  std::string buffer;
  enum class Reading { head, body, none } reading = Reading::head;
  int requests = 0;
  const auto next_request = [&] {
    if (++requests > kRequests) {
      reading = Reading::none;
      return;
    }
    parser.emplace();
    reads.start_head(*parser);
    reading = Reading::head;
  };
  next_request();
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    buffer.append(stream.substr(from, end - from));
    from = end;
    while (reading != Reading::none) {
      const RequestReads::Step step = reads.step(*parser, buffer);
      if (step.used > buffer.size()) std::abort();
      buffer.erase(0, step.used);
      if (step.ec == boost::beast::http::error::need_more) break;
      if (step.ec == transport::ReadError::parser_disagrees) std::abort();
      if (reading == Reading::head) {
        verdicts.push_back("head " + text_of(step.ec) + " " + std::to_string(reads.head_bytes()));
        if (step.ec) {
          reading = Reading::none;  // every refusal of a head ends its connection
        } else if (!parser->is_header_done()) {
          std::abort();
        } else if (parser->is_done()) {
          next_request();
        } else {
          reads.start_body(*parser);
          reading = Reading::body;
        }
      } else {
        const std::string& body = parser->get().body().text;
        verdicts.push_back("body " + text_of(step.ec) + " " + std::to_string(body.size()) + " " +
                           std::to_string(std::hash<std::string>{}(body)));
        if (step.ec) {
          reading = Reading::none;
        } else if (!parser->is_done()) {
          std::abort();
        } else {
          next_request();
        }
      }
    }
  }
  if (reading != Reading::none) verdicts.push_back("end " + text_of(reads.end_of_stream()));
  // Each byte judged at most once, and handed at most twice.
  if (reads.judged_total() > stream.size() || reads.handed_total() > 2 * stream.size()) std::abort();
  return verdicts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  std::uint32_t seed = data[1] + 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  transport::ReadBounds bounds = transport::read_bounds(TransportLimits{});
  if (mode != 0) {
    bounds.head_bytes = 24 + (mode % 16) * 12;
    bounds.trailer_bytes = bounds.head_bytes;
    bounds.chunk_line_bytes = 4 + (mode / 16) * 3;
    bounds.body_bytes = mode % 3 == 0 ? 8 : 256;
  }

  // The cuttings: whole, a byte at a time, after each CRLF, after each LF, and at random points.
  std::vector<std::vector<std::size_t>> cuttings;
  cuttings.push_back({stream.size()});
  std::vector<std::size_t> bytewise, crlfs, lfs, random;
  for (std::size_t at = 1; at <= stream.size(); ++at) bytewise.push_back(at);
  for (std::size_t at = 0; at < stream.size(); ++at) {
    if (stream[at] != '\n') continue;
    lfs.push_back(at + 1);
    if (at > 0 && stream[at - 1] == '\r') crlfs.push_back(at + 1);
  }
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    at = std::min(stream.size(), at + 1 + (seed >> 16) % 23);
    random.push_back(at);
  }
  for (auto* ends : {&crlfs, &lfs}) {
    if (ends->empty() || ends->back() != stream.size()) ends->push_back(stream.size());
  }
  cuttings.push_back(std::move(bytewise));
  cuttings.push_back(std::move(crlfs));
  cuttings.push_back(std::move(lfs));
  cuttings.push_back(std::move(random));

  const std::vector<std::string> whole = read_all(stream, cuttings.front(), bounds);
  for (std::size_t i = 1; i < cuttings.size(); ++i) {
    if (cuttings[i].empty()) continue;
    if (read_all(stream, cuttings[i], bounds) != whole) std::abort();
  }

  // The parser alone, with the same limits, handed the whole stream: where it refuses the first
  // head, the reads refused it (at that line or before), whatever of the head is still to come.
  RequestParser alone;
  RequestReads(bounds).start_head(alone);
  boost::beast::error_code ec;
  if (!stream.empty()) alone.put(boost::asio::buffer(stream.data(), stream.size()), ec);
  const bool refused_alone = ec && ec != boost::beast::http::error::need_more && !alone.is_header_done();
  if (refused_alone && (whole.empty() || !whole.front().starts_with("head ") || whole.front().starts_with("head ok"))) {
    std::abort();
  }
  return 0;
}
