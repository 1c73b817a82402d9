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

std::optional<std::string> string_member(const tf::json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string name_of(const tf::json::Value& entry) { return string_member(entry, "name").value_or(""); }

enum class Fact { show, tags, version };

bool has(const tf::json::Value& v, std::string_view key) { return v.is_object() && v.contains(key); }

// Whether a 2xx reply has the shape of its kind; each is told from the kind asked before it.
bool fits(Fact kind, const tf::json::Value& v) {
  if (!v.is_object() || has(v, "response")) return false;
  switch (kind) {
    case Fact::show: return !has(v, "version");
    case Fact::tags: return v.size() == 1 && v.contains("models") && v["models"].is_array();
    case Fact::version: return string_member(v, "version").has_value();
  }
  return false;
}

// A runtime's refusal of a show or tags query (outside 200..299, as for a model it does not
// know): whatever its body, as long as it is not a generate answer's.
bool runtime_refusal(Fact kind, const tf::http::Response& reply) {
  if (kind == Fact::version) return false;
  auto value = tf::json::parse(reply.body);
  return !value || !has(*value, "response");
}

bool fits_generate(const tf::json::Value& v) { return string_member(v, "response").has_value(); }

// The fact queries of one job, on one client. Tolerant: a query that fails or does not fit adds
// nothing. Fenced: it also drops the connection and marks the queries failed, after which nothing
// more is asked.
class FactQueries {
 public:
  FactQueries(tf::http::Client& client, bool fenced) : client_(client), fenced_(fenced) {}

  std::optional<tf::json::Value> ask(Fact kind, const tf::http::Request& req) {
    if (failed_) return std::nullopt;
    auto sent = client_.send(req);
    if (!sent || sent->body_truncated) return fail();
    if (!sent->is_success()) {
      if (!runtime_refusal(kind, *sent)) return fail();
      return std::nullopt;
    }
    auto value = tf::json::parse(sent->body);
    if (!value || !fits(kind, *value)) return fail();
    return std::move(*value);
  }

  // After the last query: nothing failed and no bytes wait on the connection (a copy of a reply
  // the job has read already: the runtime is out of step with the job's exchanges).
  bool settled() {
    if (!failed_ && client_.unasked_bytes()) fail();
    return !failed_;
  }

 private:
  std::nullopt_t fail() {
    if (fenced_) {
      failed_ = true;
      client_.drop();
    }
    return std::nullopt;
  }

  tf::http::Client& client_;
  const bool fenced_;
  bool failed_ = false;
};

RuntimeFacts gather_facts(std::string_view base_url, std::string_view model, FactQueries& queries) {
  const auto url = [&](std::string_view path) { return model_manager::download::runtime_url(base_url, path); };
  RuntimeFacts facts;
  auto show = json_request("POST", url("/api/show"), std::chrono::seconds(5));
  show.headers = {{"content-type", "application/json"}};
  show.body = tf::json::to_text(tf::json::Value{{"name", std::string(model)}});
  if (auto v = queries.ask(Fact::show, show)) {
    facts.digest = string_member(*v, "digest");
    if (!facts.digest) {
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
    if (auto v = queries.ask(Fact::tags, json_request("GET", url("/api/tags"), std::chrono::seconds(3)))) {
      for (const auto& entry : (*v)["models"]) {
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

  if (auto v = queries.ask(Fact::version, json_request("GET", url("/api/version"), std::chrono::seconds(3)))) {
    facts.version = string_member(*v, "version");
  }
  return facts;
}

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
    // On the job's client, whatever is not a whole generate answer takes the connection with it:
    // the next attempt starts on a new one.
    const auto drop = [client] {
      if (client != nullptr) client->drop();
    };
    const int status = sent->status;
    if (status >= 500) {
      drop();
      last_failure = "ollama status " + std::to_string(status);
      continue;
    }
    if (!sent->is_success()) {
      drop();
      return tf::err("ollama status " + std::to_string(status));
    }
    if (sent->body_truncated) {
      drop();
      return tf::err("ollama reply longer than " + std::to_string(kMaxRuntimeReplyBytes) + " bytes");
    }
    auto value = tf::json::parse(sent->body);
    if (!value) {
      drop();
      return tf::err(std::move(value.error().message));
    }
    if (!fits_generate(*value)) {
      drop();
      if (client != nullptr) return tf::err(std::string("missing response field"));
    }
    return std::move(*value);
  }
  return tf::err(last_failure.value_or("ollama unavailable"));
}

RuntimeFacts query_runtime_facts(std::string_view base_url, std::string_view model) {
  tf::http::Client client;
  FactQueries queries(client, false);
  return gather_facts(base_url, model, queries);
}

tf::Result<RuntimeFacts, std::string> fenced_runtime_facts(std::string_view base_url, std::string_view model,
                                                           tf::http::Client& client) {
  FactQueries queries(client, true);
  RuntimeFacts facts = gather_facts(base_url, model, queries);
  if (!queries.settled()) return tf::err(std::string(kRuntimeOutOfStepText));
  return facts;
}

}  // namespace nightweave_core::agent
