/*
 * Holds command rows in registration order and finds a call's row by exact name. It runs the row's
 * body inline or through one of the executor's spawners. Plain bodies go through run_guarded,
 * which turns an escaping exception into a generic failure reply. Replying bodies go through
 * run_replying, which wraps respond so that only its first call reaches the page. The small
 * helpers build the JSON reply texts and the argument-error texts that the header's readers send.
 */
#include "core/command_table.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "tf/diag.hpp"

namespace tallowfinch::core {

// Replies are JSON text: null and booleans are literal words, and a string is quoted and escaped
// by append_string_literal.
Reply reply_null() { return std::string("null"); }

Reply reply_bool(bool b) { return std::string(b ? "true" : "false"); }

Reply reply_string(std::string_view s) {
  std::string out;
  tf::json::append_string_literal(out, s);
  return out;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

CommandTable::CommandTable(Executor executor, std::vector<Row> rows) : executor_(std::move(executor)) {
  // The initial rows go through add too, so a duplicate name in this list is logged and dropped,
  // and the first row keeps the name.
  for (auto& row : rows) add(std::move(row));
}

bool CommandTable::add(Row row) {
  if (find(row.name) != nullptr) {
    tf::diag::log("command table: {} registered twice; the later row is ignored", row.name);
    return false;
  }
  rows_.push_back(std::move(row));
  return true;
}

// A linear scan in registration order; add refuses duplicates, so at most one row matches.
const CommandTable::Row* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool CommandTable::has(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.name);
  return out;
}

namespace {

// A body that throws has a bug; the page still gets exactly one answer and the thread survives.
Reply run_guarded(const CommandTable::Handler& handler, const CallArgs& args, std::string_view name) {
  try {
    return handler(args, name);
  } catch (const std::exception& e) {
    tf::diag::log("command {} failed unexpectedly: {}", name, e.what());
    // The page gets a generic text without e.what(); the exception's detail only reaches the
    // diagnostic log.
    return tf::err(fmt::format("command {} failed unexpectedly", name));
  } catch (...) {
    tf::diag::log("command {} failed unexpectedly", name);
    return tf::err(fmt::format("command {} failed unexpectedly", name));
  }
}

// Exactly one answer, whichever thread gives it; a body that throws before answering still gets
// its one.
void run_replying(const CommandTable::ReplyingHandler& replying, const std::string& name, Respond respond) {
  // The flag is shared, so every copy of once sees the same answered state, including copies the
  // body hands to other threads. exchange lets exactly one caller through, even when two threads
  // answer at the same moment.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto once = [answered, respond = std::move(respond)](Reply reply) {
    if (!answered->exchange(true) && respond) respond(std::move(reply));
  };
  try {
    replying(once);
  } catch (const std::exception& e) {
    tf::diag::log("command {} failed unexpectedly: {}", name, e.what());
    // If the body already answered before it threw, once swallows this failure reply and the page
    // keeps the first answer.
    once(tf::err(fmt::format("command {} failed unexpectedly", name)));
  } catch (...) {
    tf::diag::log("command {} failed unexpectedly", name);
    once(tf::err(fmt::format("command {} failed unexpectedly", name)));
  }
}

}  // namespace

bool CommandTable::dispatch(Call call) const {
  const Row* row = find(call.name);
  if (row == nullptr) return false;
  if (row->kind == RunKind::now) {
    if (row->replying) {
      run_replying(row->replying, call.name, std::move(call.respond));
      return true;
    }
    Reply reply = run_guarded(row->handler, call.args, call.name);
    if (call.respond) call.respond(std::move(reply));
    return true;
  }
  // The task owns copies of everything it touches; the table keeps no handle of it.
  const Spawner* spawn = &executor_.spawner();
  // The worker pool is the default. A blocking or long_wait row moves to its own spawner only when
  // the executor has one; for example, a long_wait row under an executor without long_spawner runs
  // on the worker pool.
  if (row->kind == RunKind::blocking && executor_.blocking_spawner()) spawn = &executor_.blocking_spawner();
  if (row->kind == RunKind::long_wait && executor_.long_spawner()) spawn = &executor_.long_spawner();
  if (row->replying) {
    (*spawn)([replying = row->replying, name = call.name, respond = std::move(call.respond)]() mutable {
      run_replying(replying, name, std::move(respond));
    });
    return true;
  }
  (*spawn)([handler = row->handler, call = std::move(call)]() mutable {
    Reply reply = run_guarded(handler, call.args, call.name);
    if (call.respond) call.respond(std::move(reply));
  });
  return true;
}

}  // namespace tallowfinch::core
