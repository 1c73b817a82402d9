// The dispatcher: exact names, argument reading with its texts, now, task, blocking and replying rows.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/command_table.hpp"

namespace tallowfinch::core {
namespace {

// A two-field record used as one command argument; its traits below let it be read from an object
// or, as the put_point cases show, from an array such as [3,4].
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

}  // namespace
}  // namespace tallowfinch::core

// Point's traits have to be declared in tf::json, hence the namespace switch; both fields are
// required, so {"x":1} fails with missing field `y`.
template <>
struct tf::json::RecordTraits<tallowfinch::core::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::make_tuple(required("x", &tallowfinch::core::Point::x), required("y", &tallowfinch::core::Point::y));
};

namespace tallowfinch::core {
namespace {

// Records what a table's bodies and replies do without threads: task and blocking jobs are queued
// in pending, so a test decides when, and whether, they run.
struct Harness {
  std::vector<std::string> ran;                // bodies that ran, with what they saw
  std::vector<std::function<void()>> pending;  // tasks handed to the pool, not yet run
  std::vector<Reply> replies;

  CommandTable table() {
    // One spawner serves both pools, so task and blocking rows alike wait in pending until the
    // test runs them.
    Spawner spawn = [this](std::function<void()> job) { pending.push_back(std::move(job)); };
    return CommandTable(
        Executor(spawn, spawn),
        {
            now("get_settings",
                [this]() {
                  ran.push_back("get_settings");
                  return reply_null();
                }),
            now("get_status",
                [this]() {
                  ran.push_back("get_status");
                  return reply_bool(false);
                }),
            now(
                "set_paused",
                [this](bool paused) {
                  ran.push_back(paused ? "paused" : "resumed");
                  return reply_null();
                },
                required<bool>("paused")),
            now(
                "put_point",
                [this](Point p, std::optional<std::string> label) {
                  ran.push_back(fmt::format("{},{} {}", p.x, p.y, label.value_or("<none>")));
                  return reply_string("ok");
                },
                required<Point>("point"), optional<std::string>("label")),
            task(
                "start_model_download",
                [this](bool include, std::optional<std::vector<std::string>> ids) {
                  ran.push_back(fmt::format("{} {}", include, ids ? fmt::format("{}", ids->size()) : "none"));
                  return reply_string("started");
                },
                required<bool>("includeOptional"), optional<std::vector<std::string>>("modelIds")),
            now("explode", []() -> Reply { throw std::runtime_error("boom"); }),
        });
  }

  // Parses args_json into the call's argument object, marks whether the call came with a bytes
  // payload, and returns what dispatch returns: false when no row has the name, in which case no
  // reply is collected.
  bool call(const CommandTable& t, std::string name, const char* args_json, bool bytes = false) {
    CallArgs args;
    args.object = tf::json::Value::parse(args_json);
    args.bytes_payload = bytes;
    return t.dispatch(Call{std::move(name), std::move(args), [this](Reply r) { replies.push_back(std::move(r)); }});
  }
};

// Renders a reply as ok: or err: followed by its text; a success's value is JSON text, so null,
// false and quoted strings appear as such.
std::string text_of(const Reply& r) { return r.ok() ? "ok:" + r.value() : "err:" + r.error(); }

TEST(CommandTable, NamesMatchExactly) {
  Harness h;
  auto t = h.table();
  for (const char* name :
       {"get_status ", "Get_Settings", " get_settings", "get_setting", "get_settingsx", "", "GET_STATUS"}) {
    EXPECT_FALSE(h.call(t, name, "{}")) << '"' << name << '"';
  }
  EXPECT_TRUE(h.ran.empty());
  EXPECT_TRUE(h.replies.empty());
  // The name goes into the text as given, trailing space included, hence the two spaces before
  // "not".
  EXPECT_EQ(command_not_found_text("get_status "), "Command get_status  not found");

  EXPECT_TRUE(h.call(t, "get_settings", "{}"));
  EXPECT_TRUE(h.call(t, "get_status", "{}"));
  ASSERT_EQ(h.replies.size(), 2u);
  EXPECT_EQ(text_of(h.replies[0]), "ok:null");
  EXPECT_EQ(text_of(h.replies[1]), "ok:false");
}

// Each case runs on a fresh harness; a failing argument answers once with an error naming the
// argument and command, and the body never runs.
TEST(CommandTable, ArgumentErrorsStopTheBody) {
  struct Case {
    const char* name;
    const char* args;
    bool bytes;
    const char* expected;
  } cases[] = {
      {"set_paused", "{}", false,
       "invalid args `paused` for command `set_paused`: command set_paused missing required key paused"},
      {"set_paused", R"({"paused":"yes"})", false,
       "invalid args `paused` for command `set_paused`: invalid type: string \"yes\", expected a boolean"},
      {"set_paused", R"({"paused":null})", false,
       "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {"set_paused", R"({"Paused":true})", false,
       "invalid args `paused` for command `set_paused`: command set_paused missing required key paused"},
      {"set_paused", "{}", true,
       "invalid args `paused` for command `set_paused`: command set_paused expected a value for key paused but the "
       "IPC call used a bytes payload"},
      {"set_paused", "[true]", false,
       "invalid args `paused` for command `set_paused`: command set_paused missing required key paused"},
      // a record argument: its reader's text passes through
      {"put_point", R"({"point":{"x":1}})", false, "invalid args `point` for command `put_point`: missing field `y`"},
      {"put_point", R"({"point":7})", false,
       "invalid args `point` for command `put_point`: invalid type: integer `7`, expected struct Point"},
      // the first argument that fails decides
      {"put_point", R"({"label":5})", false,
       "invalid args `point` for command `put_point`: command put_point missing required key point"},
      {"put_point", R"({"point":[1,2],"label":5})", false,
       "invalid args `label` for command `put_point`: invalid type: integer `5`, expected a string"},
  };
  // Arguments are looked up by exact key in an object: an array of arguments, a differently cased
  // key or a bytes payload all leave the key missing, and arguments are read in declared order, so
  // with point absent the bad label is never reached.
  for (const auto& c : cases) {
    Harness h;
    auto t = h.table();
    EXPECT_TRUE(h.call(t, c.name, c.args, c.bytes));
    ASSERT_EQ(h.replies.size(), 1u);
    EXPECT_EQ(text_of(h.replies[0]), std::string("err:") + c.expected) << c.args;
    EXPECT_TRUE(h.ran.empty()) << c.args;
  }
}

// A null optional reads as none just like an absent one, a record argument also accepts its array
// form, and undeclared keys such as extra are ignored.
TEST(CommandTable, OptionalArgumentsAbsentOrNullAreNone) {
  struct Case {
    const char* args;
    const char* ran;
  } cases[] = {
      {R"({"point":{"x":1,"y":2}})", "1,2 <none>"},
      {R"({"point":{"x":1,"y":2},"label":null})", "1,2 <none>"},
      {R"({"point":[3,4],"label":"here","extra":true})", "3,4 here"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto t = h.table();
    EXPECT_TRUE(h.call(t, "put_point", c.args));
    ASSERT_EQ(h.ran.size(), 1u);
    EXPECT_EQ(h.ran[0], c.ran);
    EXPECT_EQ(text_of(h.replies.at(0)), "ok:\"ok\"");
  }
}

// A task row reads its arguments inside the pooled job, so even the second call, which lacks
// includeOptional, gets its error only when the job runs.
TEST(CommandTable, TaskRowsAnswerFromThePool) {
  Harness h;
  auto t = h.table();
  EXPECT_TRUE(h.call(t, "start_model_download", R"({"includeOptional":false,"modelIds":null})"));
  EXPECT_TRUE(h.call(t, "start_model_download", R"({"modelIds":["a"]})"));
  EXPECT_TRUE(h.call(t, "start_model_download", R"({"includeOptional":true,"modelIds":["a","b"]})"));
  // Nothing runs, and nothing is answered, until the pool runs the tasks; the task reads the arguments.
  EXPECT_TRUE(h.ran.empty());
  EXPECT_TRUE(h.replies.empty());
  ASSERT_EQ(h.pending.size(), 3u);
  // Jobs run in dispatch order; the second fails before its body, which is why ran has two entries
  // while replies has three.
  for (auto& job : h.pending) job();
  EXPECT_EQ(h.ran, (std::vector<std::string>{"false none", "true 2"}));
  ASSERT_EQ(h.replies.size(), 3u);
  EXPECT_EQ(text_of(h.replies[0]), "ok:\"started\"");
  EXPECT_EQ(text_of(h.replies[1]),
            "err:invalid args `includeOptional` for command `start_model_download`: command start_model_download "
            "missing required key includeOptional");
}

// Blocking rows go to the blocking pool, task rows to the worker pool; a table given no blocking
// pool runs both on its one pool.
TEST(CommandTable, BlockingRowsRunOnTheBlockingPool) {
  std::vector<std::string> order;
  std::vector<std::function<void()>> tasks, blockings;
  auto rows = [&] {
    return std::vector<CommandTable::Row>{
        task("quick",
             [&]() {
               order.push_back("quick");
               return reply_null();
             }),
        blocking("slow",
                 [&]() {
                   order.push_back("slow");
                   return reply_null();
                 }),
    };
  };
  auto to = [](std::vector<std::function<void()>>& pool) {
    return [&pool](std::function<void()> job) { pool.push_back(std::move(job)); };
  };
  int answered = 0;
  // answered adds 1 for each success and 100 for each error, so a total of 2 means exactly two
  // successful answers.
  auto call = [&](const CommandTable& table, const char* name) {
    EXPECT_TRUE(table.dispatch(Call{name, CallArgs{}, [&](Reply r) { answered += r.ok() ? 1 : 100; }}));
  };

  const CommandTable both(Executor(to(tasks), to(blockings)), rows());
  call(both, "slow");
  call(both, "quick");
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_EQ(blockings.size(), 1u);
  EXPECT_EQ(answered, 0);
  // Running the blocking job before the task shows the two pools are separate queues: order
  // follows run order, not dispatch order.
  blockings[0]();
  tasks[0]();
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "quick"}));
  EXPECT_EQ(answered, 2);

  tasks.clear();
  // An empty blocking spawner makes the table send blocking rows to the task spawner instead.
  const CommandTable one(Executor(to(tasks), {}), rows());
  call(one, "slow");
  EXPECT_EQ(tasks.size(), 1u);
  // blockings still holds only the earlier job, so nothing new went there.
  EXPECT_EQ(blockings.size(), 1u);
}

// A task keeps what its row's body holds (here the application) alive after the table and every
// other owner are gone.
TEST(CommandTable, ATaskKeepsWhatItsBodyHoldsAlive) {
  // A handle whose members do nothing the test needs; autostart aborts if called, so any call to
  // it would end the run.
  struct NoApp : AppHandle {
    AutostartFacility& autostart() override { std::abort(); }
    void emit(std::string_view, std::string) override {}
    void choose_markdown_save_path(std::string_view, SaveChoice chosen) override { chosen(std::nullopt); }
    void apply_translucent_background(std::string_view) override {}
    void present_window(std::string_view) override {}
  };
  auto app = std::make_shared<NoApp>();
  std::weak_ptr<AppHandle> watch = app;
  std::vector<std::function<void()>> pending;
  bool alive_in_body = false;
  {
    Spawner hold = [&](std::function<void()> job) { pending.push_back(std::move(job)); };
    // app is moved into the body's capture, so from here the row's body is its only owner besides
    // the weak watch.
    CommandTable table(Executor(hold, hold), {blocking("slow", [&, app = std::move(app)] {
                         alive_in_body = app != nullptr && !watch.expired();
                         return reply_null();
                       })});
    EXPECT_TRUE(table.dispatch(Call{"slow", CallArgs{}, [](Reply) {}}));
  }
  // The table is gone, yet the queued job still holds the body and with it the application.
  EXPECT_FALSE(watch.expired());
  ASSERT_EQ(pending.size(), 1u);
  pending[0]();
  EXPECT_TRUE(alive_in_body);
  pending.clear();
  // Dropping the last queued job releases the body, and the application with it.
  EXPECT_TRUE(watch.expired());
}

// A body's exception is turned into one fixed error text naming the command; the exception's own
// message, boom, does not reach the reply.
TEST(CommandTable, AThrowingBodyStillAnswersOnce) {
  Harness h;
  auto t = h.table();
  EXPECT_TRUE(h.call(t, "explode", "{}"));
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_EQ(text_of(h.replies[0]), "err:command explode failed unexpectedly");
}

// A subsystem's typed error: a small struct with its own display() text, or an enumeration with a
// display(error) beside it.
struct LockedOut {
  std::string who;
  std::string display() const { return who + " is locked out"; }
};
enum class Refusal { busy };
std::string display(Refusal) { return "busy, try later"; }

// The page's text of a typed failure is made by the table, for every kind of row; a success and
// a plain text pass through unchanged.
TEST(CommandTable, TypedFailuresReachThePageAsTheirText) {
  Harness h;
  auto t = h.table();
  // add returns whether the row was registered; each of these names is new to the table.
  ASSERT_TRUE(t.add(now("struct_error", []() -> ReplyOr<LockedOut> { return tf::err(LockedOut{"ann"}); })));
  ASSERT_TRUE(t.add(task("enum_error", []() -> ReplyOr<Refusal> { return tf::err(Refusal::busy); })));
  ASSERT_TRUE(t.add(now(
      "typed_ok", [](bool b) -> ReplyOr<Refusal> { return reply_bool(b).value(); }, required<bool>("b"))));
  ASSERT_TRUE(t.add(now("text_error", []() -> Reply { return tf::err(std::string("plain text")); })));
  // The now rows answer during the call while the task row answers only when pending runs below,
  // so replies arrive as struct_error, text_error, typed_ok, then enum_error.
  for (const char* name : {"struct_error", "enum_error", "text_error"}) EXPECT_TRUE(h.call(t, name, "{}"));
  EXPECT_TRUE(h.call(t, "typed_ok", R"({"b":true})"));
  for (auto& job : h.pending) job();
  std::vector<std::string> texts;
  for (const auto& r : h.replies) texts.push_back(text_of(r));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"err:ann is locked out", "err:plain text", "ok:true", "err:busy, try later"}));
}

TEST(CommandTable, ANameIsRegisteredOnce) {
  Harness h;
  auto t = h.table();
  // A second row under an existing name is refused and the first row keeps answering, with false.
  EXPECT_FALSE(t.add(now("get_status", [] { return reply_bool(true); })));
  EXPECT_TRUE(h.call(t, "get_status", "{}"));
  EXPECT_EQ(text_of(h.replies.at(0)), "ok:false");
}

// A replying row answers through respond, now or later from another thread, exactly once: a
// second answer and a throw after the answer are dropped. A now_replying row's body runs inside
// dispatch, on the caller's thread; a blocking_replying row's on the blocking pool.
TEST(CommandTable, ReplyingRowsAnswerOnceWhenTheyChoose) {
  using Body = std::function<void(Respond)>;
  struct Kind {
    const char* name;
    // A captureless lambda converts to this function pointer, letting one loop build both kinds of
    // replying row.
    CommandTable::Row (*row)(std::string_view, Body);
    bool on_the_blocking_pool;
  };
  const Kind kinds[] = {
      {"now_replying", [](std::string_view n, Body b) { return now_replying(n, std::move(b)); }, false},
      {"blocking_replying", [](std::string_view n, Body b) { return blocking_replying(n, std::move(b)); }, true},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::function<void()>> tasks, blockings;
    auto to = [](std::vector<std::function<void()>>& pool) {
      return [&pool](std::function<void()> job) { pool.push_back(std::move(job)); };
    };
    // Holds the later row's respond so it can answer after dispatch has returned.
    Respond kept;
    const CommandTable table(Executor(to(tasks), to(blockings)),
                             {
                                 kind.row("later", [&](Respond respond) { kept = respond; }),
                                 kind.row("twice",
                                          [](Respond respond) {
                                            respond(reply_string("first"));
                                            respond(reply_string("second"));
                                            throw std::runtime_error("after the answer");
                                          }),
                                 kind.row("explode", [](Respond) { throw std::runtime_error("boom"); }),
                             });
    std::vector<std::string> answers;
    for (const char* name : {"later", "twice", "explode"}) {
      EXPECT_TRUE(table.dispatch(Call{name, CallArgs{}, [&](Reply r) { answers.push_back(text_of(r)); }}));
    }
    // A replying row never uses the task pool; a now_replying body has already run by this point,
    // while a blocking_replying one waits in blockings.
    EXPECT_TRUE(tasks.empty());
    if (kind.on_the_blocking_pool) {
      EXPECT_TRUE(answers.empty());
      ASSERT_EQ(blockings.size(), 3u);
      for (auto& job : blockings) job();
    } else {
      EXPECT_TRUE(blockings.empty());
    }
    // later has not answered yet, twice gave only its first answer with the throw after it
    // dropped, and explode's throw became the fixed error text.
    EXPECT_EQ(answers, (std::vector<std::string>{"ok:\"first\"", "err:command explode failed unexpectedly"}));
    ASSERT_TRUE(kept);
    kept(reply_null());
    kept(reply_null());
    EXPECT_EQ(answers.back(), "ok:null");
    // The kept respond answers once; its second call adds nothing, leaving three answers.
    EXPECT_EQ(answers.size(), 3u);
  }
}

// A now_replying row starts on the caller's thread, with no pool, reads its arguments first, and
// answers once, when its body chooses (a dialog's answer, given later).
TEST(CommandTable, NowReplyingRowsStartAtOnceAndAnswerLater) {
  std::vector<std::function<void()>> pool;
  const Spawner to_pool = [&pool](std::function<void()> job) { pool.push_back(std::move(job)); };
  std::vector<std::string> started;
  Respond kept;
  const CommandTable table(Executor(to_pool, to_pool),
                           {now_replying(
                               "ask",
                               [&](Respond respond, std::string name, std::optional<std::int32_t> n) {
                                 started.push_back(name + "/" + (n ? std::to_string(*n) : "none"));
                                 kept = std::move(respond);
                               },
                               required<std::string>("name"), optional<std::int32_t>("n"))});
  std::vector<std::string> answers;
  auto dispatch = [&](const char* args) {
    // CallArgs is built directly from the parsed object, with the bytes flag false.
    return table.dispatch(
        Call{"ask", CallArgs{*tf::json::parse(args), false}, [&](Reply r) { answers.push_back(text_of(r)); }});
  };

  // An argument error is the answer, before the body runs.
  EXPECT_TRUE(dispatch(R"({"n":1})"));
  // The missing name is the whole answer, and the body is never started.
  EXPECT_EQ(answers, std::vector<std::string>{"err:invalid args `name` for command `ask`: command ask missing "
                                              "required key name"});
  EXPECT_TRUE(started.empty());

  // Started on this thread, unanswered until the body answers; the second answer is dropped.
  EXPECT_TRUE(dispatch(R"({"name":"report.md","n":2})"));
  // The body ran inside dispatch, on this thread, with its arguments already read.
  EXPECT_EQ(started, std::vector<std::string>{"report.md/2"});
  EXPECT_TRUE(pool.empty());
  // Nothing was queued, and until kept is called the only answer is the earlier error.
  EXPECT_EQ(answers.size(), 1u);
  ASSERT_TRUE(kept);
  kept(reply_null());
  kept(reply_string("again"));
  // The first answer through kept, null, is appended; the second, again, is dropped.
  EXPECT_EQ(answers, (std::vector<std::string>{answers.front(), "ok:null"}));
}

}  // namespace
}  // namespace tallowfinch::core
