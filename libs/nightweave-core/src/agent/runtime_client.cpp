#include "nightweave_core/agent/runtime_client.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "nightweave_core/model_manager/download.hpp"
#include "tf/http.hpp"

namespace nightweave_core::agent {
namespace {

constexpr std::chrono::seconds kGenerateTimeout{240};
constexpr std::array<std::chrono::milliseconds, 3> kAttemptWaits{
    std::chrono::milliseconds(0), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
// How often a pause looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelLook{50};

bool raised(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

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

// A refusal (outside 200..299, as for a model the runtime does not know) fits any query unless its
// body is a generate answer's.
bool refusal_fits(const tf::http::Response& reply) {
  auto parsed = tf::json::parse(reply.body);
  if (!parsed) return true;
  const tf::json::Held value = std::move(*parsed);  // taken apart, never destroyed whole
  return !has(*value, "response");
}

bool fits_generate(const tf::json::Value& v) { return string_member(v, "response").has_value(); }

// The fact queries of one job, on one client, each cut off by the job's cancel flag. A query that
// fails or that the runtime refuses adds nothing, and the next one follows; a failed exchange
// takes its connection with it (the client drops it, and so do we for a whole reply we cannot
// read), so the next query goes over a new one. A reply that does not fit its kind adds nothing;
// fenced, it also marks the runtime out of step with the job's exchanges, drops the connection and
// nothing more is asked. After a cancel nothing more is asked either.
class FactQueries {
 public:
  FactQueries(tf::http::Client& client, bool fenced, const std::atomic<bool>* cancelled)
      : client_(client), fenced_(fenced), cancelled_(cancelled) {}

  // The reply's value is held so that letting go of it never asks for memory.
  std::optional<tf::json::Held> ask(Fact kind, const tf::http::Request& req) {
    if (out_of_step_ || raised(cancelled_)) return std::nullopt;
    auto sent = client_.send(req, cancelled_);
    if (!sent || sent->body_truncated) return failed();
    if (!sent->is_success()) {
      if (!refusal_fits(*sent)) return out_of_step();
      return std::nullopt;
    }
    auto parsed = tf::json::parse(sent->body);
    if (!parsed) return failed();
    tf::json::Held value = std::move(*parsed);
    if (!fits(kind, *value)) return out_of_step();
    return value;
  }

  // After the last query: no reply was out of step, and no bytes wait on the connection the last
  // whole exchange left (a copy of a reply the job has read already). A connection dropped after a
  // failure is not looked at: nothing on it can reach the job.
  bool in_step() {
    if (!out_of_step_ && !raised(cancelled_) && client_.unasked_bytes()) out_of_step();
    return !out_of_step_;
  }

 private:
  std::nullopt_t failed() {
    client_.drop();
    return std::nullopt;
  }

  std::nullopt_t out_of_step() {
    if (fenced_) {
      out_of_step_ = true;
      client_.drop();
    }
    return std::nullopt;
  }

  tf::http::Client& client_;
  const bool fenced_;
  const std::atomic<bool>* const cancelled_;
  bool out_of_step_ = false;
};

RuntimeFacts gather_facts(std::string_view base_url, std::string_view model, const RuntimeFactLimits& limits,
                          FactQueries& queries) {
  const auto url = [&](std::string_view path) { return model_manager::download::runtime_url(base_url, path); };
  RuntimeFacts facts;
  auto show = json_request("POST", url("/api/show"), limits.show);
  show.headers = {{"content-type", "application/json"}};
  {
    tf::json::Held name = tf::json::Value::object();
    tf::json::put(*name, "name", model);
    show.body = tf::json::to_text(*name);
  }
  if (auto asked = queries.ask(Fact::show, show)) {
    const tf::json::Value* v = &**asked;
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
    if (auto asked = queries.ask(Fact::tags, json_request("GET", url("/api/tags"), limits.tags))) {
      for (const auto& entry : (**asked)["models"]) {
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

  if (auto asked = queries.ask(Fact::version, json_request("GET", url("/api/version"), limits.version))) {
    facts.version = string_member(**asked, "version");
  }
  return facts;
}

}  // namespace

bool pause_unless_cancelled(std::chrono::milliseconds pause, const std::atomic<bool>* cancelled) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (raised(cancelled)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kCancelLook));
  }
}

tf::Result<tf::json::Value, std::string> generate_direct(std::string_view base_url, const tf::json::Value& body,
                                                         const Sleeper& sleep, const std::atomic<bool>* cancelled,
                                                         tf::http::Client* client) {
  auto req = json_request("POST", model_manager::download::runtime_url(base_url, "/api/generate"), kGenerateTimeout);
  req.headers = {{"content-type", "application/json"}};
  req.body = tf::json::to_text(body);
  std::optional<std::string> last_failure;
  for (const auto wait : kAttemptWaits) {
    if (wait.count() > 0) {
      if (sleep) {
        sleep(wait);
      } else {
        pause_unless_cancelled(wait, cancelled);
      }
    }
    if (raised(cancelled)) break;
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
    auto parsed = tf::json::parse(sent->body);
    if (!parsed) {
      drop();
      return tf::err(std::move(parsed.error().message));
    }
    tf::json::Held value = std::move(*parsed);  // taken apart if memory runs out before it is handed on
    if (!fits_generate(*value)) {
      drop();
      if (client != nullptr) return tf::err(std::string("missing response field"));
    }
    return value.take();
  }
  return tf::err(last_failure.value_or("ollama unavailable"));
}

RuntimeFacts query_runtime_facts(std::string_view base_url, std::string_view model, const std::atomic<bool>* cancelled,
                                 const RuntimeFactLimits& limits) {
  tf::http::Client client;
  FactQueries queries(client, false, cancelled);
  return gather_facts(base_url, model, limits, queries);
}

tf::Result<RuntimeFacts, std::string> fenced_runtime_facts(std::string_view base_url, std::string_view model,
                                                           tf::http::Client& client, const std::atomic<bool>* cancelled,
                                                           const RuntimeFactLimits& limits) {
  FactQueries queries(client, true, cancelled);
  RuntimeFacts facts = gather_facts(base_url, model, limits, queries);
  if (!queries.in_step()) return tf::err(std::string(kRuntimeOutOfStepText));
  return facts;
}

}  // namespace nightweave_core::agent
