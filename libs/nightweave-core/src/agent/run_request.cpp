#include "nightweave_core/agent/run_request.hpp"

#include <fmt/format.h>

#include "tf/json_strict.hpp"

namespace nightweave_core::agent {
namespace {

// Characters allowed in an HTTP header token: ASCII letters, digits and the listed punctuation.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// ASCII-only case-insensitive comparison; bytes outside A-Z compare as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A small cursor over a header value: type "/" subtype *( OWS ";" OWS token "=" value ).
struct MediaTypeParser {
  std::string_view s;
  std::size_t i = 0;

  void skip_ows() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  std::string_view token() {
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
  }
  // A backslash skips the next character, so an escaped quote does not end the string; false if
  // the closing quote never comes.
  bool quoted_string() {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      if (s[i] == '"') {
        ++i;
        return true;
      }
      if (s[i] == '\\') ++i;
      ++i;
    }
    return false;
  }
  // Runs to the end of the value; any leftover that is not a well-formed ;name=value pair, with a
  // token or quoted-string value, gives false, e.g. "; charset" fails at the missing '='.
  bool parameters() {
    for (;;) {
      skip_ows();
      if (i == s.size()) return true;
      if (s[i] != ';') return false;
      ++i;
      skip_ows();
      if (i == s.size()) return true;  // a lone trailing ";" is tolerated
      if (token().empty()) return false;
      if (i >= s.size() || s[i] != '=') return false;
      ++i;
      if (i < s.size() && s[i] == '"') {
        if (!quoted_string()) return false;
      } else if (token().empty()) {
        return false;
      }
    }
  }
};

BodyRejection from_strict_error(const tf::json::StrictError& e) {
  if (e.kind == tf::json::StrictErrorKind::data) {
    return {422, "Failed to deserialize the JSON body into the target type: " + e.text()};
  }
  return {400, "Failed to parse the request body as JSON: " + e.text()};
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  for (char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    // Only spaces, tabs and visible ASCII are allowed, so control bytes or non-ASCII reject the
    // header before any parsing.
    if (!(c == ' ' || c == '\t' || (u >= 0x21 && u <= 0x7E))) return false;
  }
  MediaTypeParser p{*content_type};
  p.skip_ows();
  const std::string_view type = p.token();
  // The type must be a nonempty token followed directly by '/'; "application /json" fails because
  // the space ends the token.
  if (type.empty() || p.i >= p.s.size() || p.s[p.i] != '/') return false;
  ++p.i;
  const std::string_view subtype = p.token();
  if (subtype.empty() || !p.parameters()) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  const std::size_t plus = subtype.rfind('+');
  // A +json suffix counts only with something before the '+': "ld+json" passes, "+json" does not
  // because plus is 0.
  return plus != std::string_view::npos && plus > 0 && iequals(subtype.substr(plus + 1), "json");
}

BodyRejection unsupported_media_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

BodyRejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

BodyRejection body_read_failed(std::string_view error_text) {
  return {400, fmt::format("Failed to buffer the request body: {}", error_text)};
}

tf::Result<RunRequest, BodyRejection> decode_run_request_body(std::string_view body) {
  auto read = tf::json::read_record_strict<RunRequest>(body, run_request_max_depth);
  if (!read) return tf::err(from_strict_error(read.error()));
  // The job id becomes a path segment of the heartbeat URL, where these would be no segment of
  // its own.
  const std::string& job_id = read.value().job_id;
  if (job_id.empty() || job_id == "." || job_id == "..") {
    return tf::err(BodyRejection{400, fmt::format("Failed to deserialize the JSON body into the target type: job_id: "
                                                  "invalid value: string \"{}\", expected a job id other than "
                                                  "\"\", \".\" and \"..\"",
                                                  job_id)});
  }
  return std::move(read).value();
}

tf::Result<RunRequest, BodyRejection> decode_run_request(std::optional<std::string_view> content_type,
                                                         std::string_view body) {
  if (!is_json_content_type(content_type)) return tf::err(unsupported_media_type());
  // Size is checked only after the media type, so an oversized non-JSON body gets 415 rather than
  // 413.
  if (body.size() > run_request_body_limit) return tf::err(body_too_large());
  return decode_run_request_body(body);
}

tf::json::Value run_request_to_value(const RunRequest& request) { return tf::json::to_json_value(request); }

}  // namespace nightweave_core::agent
