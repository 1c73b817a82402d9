#include "nightweave_core/agent/runtime_client.hpp"

#include <array>

#include "nightweave_core/model_manager/download.hpp"
#include "tf/http.hpp"

namespace nightweave_core::agent {
namespace {

constexpr std::chrono::seconds kGenerateTimeout{240};
constexpr std::array<std::chrono::milliseconds, 3> kAttemptWaits{
    std::chrono::milliseconds(0), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

tf::http::Request json_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
  tf::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = timeout;
  req.max_body_bytes = kMaxRuntimeReplyBytes;
  return req;
}

// The answer's JSON body when the query succeeded whole, else nothing.
std::optional<tf::json::Value> query(tf::http::Client& client, const tf::http::Request& req) {
  auto sent = client.send(req);
  if (!sent || !sent->is_success() || sent->body_truncated) return std::nullopt;
  auto value = tf::json::parse(sent->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> string_member(const tf::json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string name_of(const tf::json::Value& entry) { return string_member(entry, "name").value_or(""); }

}  // namespace

tf::Result<tf::json::Value, std::string> generate_direct(std::string_view base_url, const tf::json::Value& body,
                                                         const Sleeper& sleep, const std::atomic<bool>* cancelled,
                                                         tf::http::Client* client) {
  auto req = json_request("POST", model_manager::download::runtime_url(base_url, "/api/generate"), kGenerateTimeout);
  req.headers = {{"content-type", "application/json"}};
  req.body = tf::json::to_text(body);
  std::optional<std::string> last_failure;
  for (const auto wait : kAttemptWaits) {
    if (wait.count() > 0) sleep(wait);
    if (cancelled && cancelled->load()) break;
    auto sent = client != nullptr ? client->send(req, cancelled) : tf::http::send(req, cancelled);
    if (!sent) {
      last_failure = sent.error().message;
      if (sent.error().kind == tf::http::ErrorKind::cancelled) break;
      continue;
    }
    const int status = sent->status;
    if (status >= 500) {
      last_failure = "ollama status " + std::to_string(status);
      continue;
    }
    if (!sent->is_success()) return tf::err("ollama status " + std::to_string(status));
    if (sent->body_truncated) {
      return tf::err("ollama reply longer than " + std::to_string(kMaxRuntimeReplyBytes) + " bytes");
    }
    auto value = tf::json::parse(sent->body);
    if (!value) return tf::err(std::move(value.error().message));
    return std::move(*value);
  }
  return tf::err(last_failure.value_or("ollama unavailable"));
}

RuntimeFacts query_runtime_facts(std::string_view base_url, std::string_view model, tf::http::Client* kept) {
  const auto url = [&](std::string_view path) { return model_manager::download::runtime_url(base_url, path); };
  RuntimeFacts facts;
  // One client for the three queries: a runtime that keeps connections alive answers them on one.
  std::optional<tf::http::Client> own;
  tf::http::Client& client = kept != nullptr ? *kept : own.emplace();
  if (auto v = query(client, json_request("GET", url("/api/version"), std::chrono::seconds(3)))) {
    facts.version = string_member(*v, "version");
  }

  auto show = json_request("POST", url("/api/show"), std::chrono::seconds(5));
  show.headers = {{"content-type", "application/json"}};
  show.body = tf::json::to_text(tf::json::Value{{"name", std::string(model)}});
  if (auto v = query(client, show)) {
    facts.digest = string_member(*v, "digest");
    if (!facts.digest && v->is_object()) {
      auto models = v->find("models");
      if (models != v->end() && models->is_array()) {
        for (const auto& entry : *models) {
          auto digest = string_member(entry, "digest");
          if (name_of(entry) == model && digest) {
            facts.digest = std::move(digest);
            break;
          }
        }
      }
    }
    const auto pointer = tf::json::Value::json_pointer("/details/quantization_level");
    if (v->contains(pointer) && v->at(pointer).is_string())
      facts.quantization_level = v->at(pointer).get<std::string>();
  }

  if (!facts.digest) {
    if (auto v = query(client, json_request("GET", url("/api/tags"), std::chrono::seconds(3))); v && v->is_object()) {
      auto models = v->find("models");
      if (models != v->end() && models->is_array()) {
        for (const auto& entry : *models) {
          const std::string name = name_of(entry);
          const bool named =
              name == model || (name.size() > model.size() && name.starts_with(model) && name[model.size()] == ':');
          auto digest = string_member(entry, "digest");
          if (named && digest) {
            facts.digest = std::move(digest);
            break;
          }
        }
      }
    }
  }
  return facts;
}

}  // namespace nightweave_core::agent
