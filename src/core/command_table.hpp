#pragma once
// The dispatcher behind the pages' invoke bridge: matches a command name exactly, reads the JSON
// arguments, runs the body at once ("now", on the event-loop thread), as a task on the executor's
// worker pool ("task"), on its blocking pool ("blocking": a body that runs a tool or waits on the
// secret store within a bound) or on a thread of its own ("long_wait": a body that may wait for
// minutes), and sends the reply or the failure's display text back once.
//
// A row is one line in the application's list of rows; its body comes already bound to what it
// works on, so the table itself knows nothing above this folder:
//
//   now("set_autostart",
//       [app, state, slots](bool enabled) { return set_autostart_cmd(*app, *state, *slots, enabled); },
//       required<bool>("enabled")),
//   task("get_model_download_status", [slots] { return get_model_download_status_cmd(*slots); }),
//   blocking("probe_hardware", [state] { return probe_hardware_cmd(*state); }),
//   long_wait("begin_social_login", [sessions] { return begin_social_login_cmd(*sessions); }),
//   long_wait_replying("auto_join_mesh", [joins, ...](Respond respond) { auto_join_mesh_cmd(*joins, ..., respond); }),
//
// A "long_wait" row runs like a blocking one, but on a thread of its own: its body may wait for
// minutes (the browser's callback, the node keys) and must not hold a blocking pool's thread.
//
// A *_replying row's body is called on its thread (a now_replying row's on the event loop) as
// body(respond) and answers through respond exactly once, then or later from another thread: a body
// that only waits for another call's result keeps respond and returns, holding no thread.
//
// The body is called as body(args...) with one parameter per argument spec, in the order given (a
// required<T> gives T, an optional<T> gives std::optional<T>), and returns a Reply or a
// ReplyOr<its subsystem's error>, whose display text the table sends as the failure.
// Arguments are read with tf::json::Codec<T>, so any record type works as an argument. The first
// argument that cannot be read fails the call before the body runs. A task holds a copy of its
// row's body, and with it whatever the body captured, until it ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/executor.hpp"
#include "tf/json.hpp"
#include "tf/record.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {

// A command's result: the reply as JSON text, or the failure's display text.
using Reply = tf::Result<std::string, std::string>;
// A body's result: the reply as JSON text, or its subsystem's typed error (a type with a member
// display() or, for an enumeration, a display(error) beside it) or the display text itself.
template <class E>
using ReplyOr = tf::Result<std::string, E>;

// The page's text of a typed error.
template <class E>
std::string page_text(const E& error) {
  if constexpr (requires { error.display(); }) {
    return std::string(error.display());
  } else {
    return display(error);
  }
}

// The reply a row sends: the page's text of a body's failure is made here, once for every row.
template <class E>
Reply page_reply(ReplyOr<E> body_result) {
  if constexpr (std::is_same_v<E, std::string>) {
    return body_result;
  } else {
    if (body_result) return std::move(body_result).value();
    return tf::err(page_text(body_result.error()));
  }
}

// Answers a call; a blocking_replying body calls it once.
using Respond = std::function<void(Reply)>;

Reply reply_null();
Reply reply_bool(bool b);
Reply reply_string(std::string_view s);
// A value or record written as JSON text through its own text writer (keys in declaration order).
template <class T>
Reply reply_json(const T& v) {
  tf::json::TextWriter w;
  tf::json::Codec<T>::write(w, v);
  return w.take();
}

// The JSON arguments of one call: an object of camelCase keys, or a raw byte payload.
struct CallArgs {
  tf::json::Value object = tf::json::Value::object();
  bool bytes_payload = false;
};

// One call from a page. respond is called exactly once, from the event-loop thread for "now" rows
// and from a pool's thread for the others.
struct Call {
  std::string name;
  CallArgs args;
  std::function<void(Reply)> respond;
};

enum class RunKind { now, task, blocking, long_wait };

// ---- argument texts ----------------------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
// The bridge's answer for a name that no row matches.
std::string command_not_found_text(std::string_view command);

// ---- argument specs ----------------------------------------------------------------------------

template <class T>
struct ArgSpec {
  using value_type = T;
  std::string_view key;
  bool is_optional = false;  // absent or null counts as none
};

template <class T>
constexpr ArgSpec<T> required(std::string_view key) {
  return {key, false};
}

template <class T>
constexpr ArgSpec<std::optional<T>> optional(std::string_view key) {
  return {key, true};
}

// Reads one argument; the error is the whole "invalid args ..." text. It stays a text: it is the
// page's text itself, made here for every row, and no caller looks into it.
template <class T>
tf::Result<T, std::string> read_arg(const CallArgs& args, std::string_view command, const ArgSpec<T>& spec) {
  if (args.bytes_payload) return tf::err(invalid_args_text(spec.key, command, bytes_payload_text(command, spec.key)));
  const tf::json::Value* found = nullptr;
  if (args.object.is_object()) {
    auto it = args.object.find(spec.key);
    if (it != args.object.end()) found = &*it;
  }
  if (found == nullptr) {
    if (spec.is_optional) return T{};
    return tf::err(invalid_args_text(spec.key, command, missing_key_text(command, spec.key)));
  }
  auto r = tf::json::Codec<T>::read(*found);
  if (!r) return tf::err(invalid_args_text(spec.key, command, r.error().message));
  return std::move(r).value();
}

// ---- the table ---------------------------------------------------------------------------------

class CommandTable {
 public:
  using Handler = std::function<Reply(const CallArgs&, std::string_view name)>;
  using ReplyingHandler = std::function<void(Respond)>;
  struct Row {
    std::string name;
    RunKind kind = RunKind::now;
    Handler handler;
    ReplyingHandler replying;  // set: the row answers through respond (handler unused)
  };

  // The executor's worker pool runs "task" rows, its blocking pool the "blocking" rows, its long
  // waits' threads the "long_wait" rows (an executor without a blocking spawner, in tests: the
  // worker pool runs them too).
  explicit CommandTable(Executor executor, std::vector<Row> rows = {});

  // Adds a row; a name given twice is a programming error (the later row is refused).
  bool add(Row row);

  // Handles one call. False when no row matches the name exactly: the call is left unanswered and
  // the bridge answers command_not_found_text. True otherwise; respond is then called once.
  bool dispatch(Call call) const;

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  const Row* find(std::string_view name) const;
  Executor executor_;
  std::vector<Row> rows_;
};

namespace detail {

template <class T>
T read_in_order(const CallArgs& args, std::string_view command, const ArgSpec<T>& spec,
                std::optional<std::string>& failure) {
  if (failure) return T{};
  auto r = read_arg(args, command, spec);
  if (!r) {
    failure = std::move(r).error();
    return T{};
  }
  return std::move(r).value();
}

template <class Body, class... T>
CommandTable::Handler make_handler(Body body, ArgSpec<T>... specs) {
  return [body = std::move(body), specs...](const CallArgs& args, [[maybe_unused]] std::string_view name) -> Reply {
    [[maybe_unused]] std::optional<std::string> failure;
    // Braced initialisation reads the arguments left to right; the first failure decides.
    std::tuple<T...> values{read_in_order(args, name, specs, failure)...};
    if (failure) return tf::err(std::move(*failure));
    return std::apply([&](auto&&... v) -> Reply { return page_reply(body(std::move(v)...)); }, std::move(values));
  };
}

}  // namespace detail

template <class Body, class... T>
CommandTable::Row now(std::string_view name, Body body, ArgSpec<T>... specs) {
  return {std::string(name), RunKind::now, detail::make_handler(std::move(body), specs...), {}};
}

template <class Body, class... T>
CommandTable::Row task(std::string_view name, Body body, ArgSpec<T>... specs) {
  return {std::string(name), RunKind::task, detail::make_handler(std::move(body), specs...), {}};
}

template <class Body, class... T>
CommandTable::Row blocking(std::string_view name, Body body, ArgSpec<T>... specs) {
  return {std::string(name), RunKind::blocking, detail::make_handler(std::move(body), specs...), {}};
}

// A now row without arguments whose body answers through respond: it runs on the event loop, may
// hand the rest of its work to a thread of its own and answer from there (a user's stop that must
// begin when asked, whatever the pools are doing).
template <class Body>
CommandTable::Row now_replying(std::string_view name, Body body) {
  return {std::string(name), RunKind::now, {}, CommandTable::ReplyingHandler(std::move(body))};
}

// A blocking row without arguments whose body answers through respond.
template <class Body>
CommandTable::Row blocking_replying(std::string_view name, Body body) {
  return {std::string(name), RunKind::blocking, {}, CommandTable::ReplyingHandler(std::move(body))};
}

// A row whose body may wait for minutes: it runs on a thread of its own (Executor::post_long), so
// it never holds a thread that the blocking rows need.
template <class Body, class... T>
CommandTable::Row long_wait(std::string_view name, Body body, ArgSpec<T>... specs) {
  return {std::string(name), RunKind::long_wait, detail::make_handler(std::move(body), specs...), {}};
}

// A long_wait row without arguments whose body answers through respond.
template <class Body>
CommandTable::Row long_wait_replying(std::string_view name, Body body) {
  return {std::string(name), RunKind::long_wait, {}, CommandTable::ReplyingHandler(std::move(body))};
}

}  // namespace tallowfinch::core
