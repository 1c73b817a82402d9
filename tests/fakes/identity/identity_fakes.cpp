#include "identity_fakes.hpp"

#include <algorithm>

#include <sodium.h>

#include <fmt/format.h>

#include "tf/encoding.hpp"
#include "tf/json.hpp"
#include "tf/sha256.hpp"
#include "tf_fakes/json_body.hpp"

namespace tf_fakes {
namespace {

// The body is built by plain formatting, so error must hold no quote or backslash; every caller
// passes a fixed word.
HttpReply error_reply(int status, std::string_view error) {
  return HttpReply::json(status, fmt::format("{{\"error\":\"{}\"}}", error));
}

// token accepts a code only when this value matches the challenge stored by authorize.
std::string challenge_of(const std::string& verifier) { return tf::base64url_encode(tf::sha256(verifier)); }

}  // namespace

std::string query_decode(std::string_view s, bool form) {
  if (!form) return tf::percent_decode(s);
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');  // before decoding, so "%2B" stays a plus
  return tf::percent_decode(spaced);
}

// Splits on '&' and then on the first '='. A piece without '=' is dropped, and a repeated key
// keeps its last value: "a=1&b&a=2" yields just a=2.
std::map<std::string, std::string> parse_query(std::string_view query, bool form) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos)
      out[query_decode(piece.substr(0, eq), form)] = query_decode(piece.substr(eq + 1), form);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// ---- identity provider -------------------------------------------------------------------------

FakeIdentityProvider::FakeIdentityProvider(const TlsFiles& tls, std::string client_id, std::string id_token,
                                           std::uint16_t port)
    : client_id_(std::move(client_id)),
      id_token_(std::move(id_token)),
      server_(
          [this](const HttpRequest& r) {
            if (r.path() == "/authorize" && r.method == "GET") return authorize(r);
            if (r.path() == "/oauth/token" && r.method == "POST") return token(r);
            return error_reply(404, "not_found");
          },
          tls, port) {}

std::string FakeIdentityProvider::domain() const { return server_.authority(); }

void FakeIdentityProvider::set(const ProviderSwitches& s) {
  std::lock_guard lock(mutex_);
  switches_ = s;
}

std::map<std::string, std::string> FakeIdentityProvider::last_authorize() const {
  std::lock_guard lock(mutex_);
  return last_authorize_;
}

int FakeIdentityProvider::tokens_issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

HttpReply FakeIdentityProvider::authorize(const HttpRequest& r) {
  // With no '?' in the target, find gives npos and npos + 1 wraps to 0, so the whole path is
  // parsed; "/authorize" yields an empty map and then invalid_request.
  const auto q = parse_query(std::string_view(r.target).substr(r.target.find('?') + 1), false);
  std::lock_guard lock(mutex_);
  last_authorize_ = q;
  auto get = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  const std::string redirect = get("redirect_uri");
  // The 43 characters are the length of a 32-byte digest in unpadded base64url. The redirect must
  // be a loopback HTTP port ending in /callback. On any failure no grant is stored, but
  // last_authorize_ already holds the query.
  if (get("response_type") != "code" || get("client_id") != client_id_ || get("code_challenge_method") != "S256" ||
      get("code_challenge").size() != 43 || get("state").empty() || !redirect.starts_with("http://127.0.0.1:") ||
      !redirect.ends_with("/callback")) {
    return error_reply(400, "invalid_request");
  }
  // With next_code_ at 3 the code is "code-3/+=x". Its '/', '+' and '=' must survive
  // percent-encoding into the Location and the form encoding of the token request.
  const std::string code = fmt::format("code-{}/+={}", next_code_++, "x");
  grants_[code] = Grant{get("code_challenge"), redirect, false};
  std::string state = get("state");
  // state is non-empty here. Only its last character flips, between 'A' and 'B' (anything else
  // becomes 'A'), so the length stays the same but the value no longer matches.
  if (switches_.wrong_state) state.back() = state.back() == 'A' ? 'B' : 'A';
  std::string location = redirect + "?";
  if (!switches_.no_code) location += "code=" + tf::percent_encode(code) + "&";
  location += "state=" + tf::percent_encode(state);
  HttpReply reply;
  reply.status = 302;
  reply.headers = {{"Location", location}};
  return reply;
}

// The switches are copied so the redirect and status answers are made without the lock;
// token_delay then applies to every answer, these included.
HttpReply FakeIdentityProvider::token(const HttpRequest& r) {
  ProviderSwitches sw;
  {
    std::lock_guard lock(mutex_);
    sw = switches_;
  }
  HttpReply reply;
  if (sw.token_redirect) {
    reply.status = 307;
    reply.headers = {{"Location", "/oauth/token-elsewhere"}};
  } else if (sw.token_status != 0) {
    reply = error_reply(sw.token_status, "switched");
  } else if (r.header("Content-Type") != "application/x-www-form-urlencoded") {
    reply = error_reply(400, "invalid_request");
  } else {
    const auto f = parse_query(r.body, true);
    auto get = [&](const char* k) {
      auto it = f.find(k);
      return it == f.end() ? std::string() : it->second;
    };
    std::lock_guard lock(mutex_);
    auto grant = grants_.find(get("code"));
    if (get("grant_type") != "authorization_code" || get("client_id") != client_id_ || grant == grants_.end() ||
        grant->second.used || grant->second.redirect_uri != get("redirect_uri") ||
        challenge_of(get("code_verifier")) != grant->second.challenge) {
      // A failed exchange with a known code still uses it up, so a retry with the right verifier
      // also gets invalid_grant.
      if (grant != grants_.end()) grant->second.used = true;
      reply = error_reply(400, "invalid_grant");
    } else {
      grant->second.used = true;
      ++issued_;
      // issued_ counts only successful exchanges, including those answered with token_body in
      // place of the default tokens.
      reply = HttpReply::json(200, sw.token_body.value_or(fmt::format(
                                       "{{\"id_token\":\"{}\",\"access_token\":\"provider-access\","
                                       "\"refresh_token\":null,\"expires_in\":86400,\"token_type\":\"Bearer\"}}",
                                       id_token_)));
    }
  }
  reply.delay = sw.token_delay;
  return reply;
}

// ---- identity service --------------------------------------------------------------------------

FakeIdentityService::FakeIdentityService(std::string accepted_id_token, std::optional<TlsFiles> tls, std::uint16_t port)
    : id_token_(std::move(accepted_id_token)),
      server_(
          [this](const HttpRequest& r) {
            if (r.path() == "/v1/auth/federated" && r.method == "POST") return federated(r);
            if (r.path() == "/v1/auth/refresh" && r.method == "POST") return refresh(r);
            return error_reply(404, "not_found");
          },
          tls, port) {}

void FakeIdentityService::set(const ServiceSwitches& s) {
  std::lock_guard lock(mutex_);
  switches_ = s;
}

void FakeIdentityService::accept_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  live_refresh_tokens_.insert(token);
}

int FakeIdentityService::refreshes_answered() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

HttpReply FakeIdentityService::federated(const HttpRequest& r) {
  const auto body = read_json_body(r);
  std::lock_guard lock(mutex_);
  // A switched status takes precedence over every other check.
  if (switches_.federated_status != 0) return error_reply(switches_.federated_status, "switched");
  if (!body || body->value.value("id_token", tf::json::Value()) != id_token_ ||
      r.header("Content-Type") != "application/json") {
    return error_reply(401, "invalid_id_token");
  }
  // counter_ is shared with refresh: after federated issues refresh-1, a rotating refresh answers
  // access-2 and refresh-2.
  const int n = ++counter_;
  const std::string refresh = fmt::format("refresh-{}", n);
  live_refresh_tokens_.insert(refresh);
  return HttpReply::json(200, fmt::format("{{\"user_id\":\"user-1\",\"org_id\":\"org-1\",\"access_token\":"
                                          "\"access-{}\",\"refresh_token\":\"{}\",\"expires_at\":\"later\"}}",
                                          n, refresh));
}

HttpReply FakeIdentityService::refresh(const HttpRequest& r) {
  Gate* gate = nullptr;
  {
    std::lock_guard lock(mutex_);
    gate = switches_.refresh_gate;
  }
  // The wait happens outside the lock, so other requests and set() calls still go through; the
  // switches are read again afterwards.
  if (gate) gate->wait();
  const auto body = read_json_body(r);
  std::lock_guard lock(mutex_);
  ++refreshes_;
  if (switches_.refresh_status != 0) return error_reply(switches_.refresh_status, "switched");
  if (!body || !body->value.contains("refresh_token") || !body->value["refresh_token"].is_string()) {
    return error_reply(400, "invalid_request");
  }
  const std::string token = body->value["refresh_token"].get<std::string>();
  if (!live_refresh_tokens_.contains(token)) return error_reply(401, "invalid_refresh_token");
  if (switches_.refresh_body) return HttpReply::json(200, *switches_.refresh_body);
  const int n = ++counter_;
  // rotate retires the presented token, so reusing it gets invalid_refresh_token.
  if (switches_.rotate) {
    live_refresh_tokens_.erase(token);
    const std::string next = fmt::format("refresh-{}", n);
    live_refresh_tokens_.insert(next);
    return HttpReply::json(200, fmt::format("{{\"access_token\":\"access-{}\",\"refresh_token\":\"{}\"}}", n, next));
  }
  // Without rotation the presented token stays live; the answer then carries a null refresh_token
  // or none at all.
  if (switches_.null_refresh_token) {
    return HttpReply::json(200, fmt::format("{{\"access_token\":\"access-{}\",\"refresh_token\":null}}", n));
  }
  return HttpReply::json(200, fmt::format("{{\"access_token\":\"access-{}\"}}", n));
}

}  // namespace tf_fakes
