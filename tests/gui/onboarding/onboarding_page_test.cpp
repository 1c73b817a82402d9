// The onboarding page in a real WebKitGTK window: boot and routing, the boot-problem card, sign-in,
// the models card, the download and the hand-off, against a stand-in command table and a clock the
// test steps. Each test runs in its own process (tests/gui/run_gui.sh), in a private network
// namespace, so the stand-in cockpit can take 127.0.0.1:8901.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "page_host.hpp"
#include "tf_fakes/http_server.hpp"

namespace tf::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using tf_fakes::html_pages;
using tf_fakes::HttpServer;

// Session reply used as the answer to refresh_session and get_login_state, and as the success
// answer to begin_social_login. A non-null session is what sends the boot past the sign-in screen.
const std::string session = R"({"access_token":"a","org_id":"o1","refresh_token":"r","user_id":"u1"})";
// Settings record with models_ready false: a signed-in boot goes on to probe_hardware and the
// models screen. Its empty consent version counts as undecided when contributing is on.
const std::string not_ready = R"({"consent":{"version":""},"models_ready":false,"node_name":"desk","warm_models":[]})";
// Settings record with models_ready true: a signed-in boot with contributing off goes straight to
// the hand-off screen.
const std::string ready = R"({"consent":{"version":""},"models_ready":true,"node_name":"desk","warm_models":["m1"]})";
// Outside text that would run or become markup if inserted as HTML: an img whose onerror sets
// window.__pwned, a bold tag, an ampersand and double quotes. Each test that feeds it to the page
// expects it back as literal text.
const std::string hostile = R"(<img src=x onerror="window.__pwned=1"><b>bold</b> & "quoted")";

// A JS expression, not a value; it is handed to host.text and also printed when a wait fails, to
// show what the screen held.
const std::string screen_text = "document.getElementById('screen').textContent";
// The b-retry button exists only on the boot-problem card, so the tests read an empty text from
// this expression as "no card".
const std::string card_shown = "document.getElementById('b-retry')";
const std::string starting = "Starting tallowFinch…";
const std::string slow_text = "Still starting the idea engine… if this persists, quit and reopen tallowFinch.";

// The ?. makes a missing element give undefined instead of a thrown error, so the expression can
// be read before the element exists.
std::string element_text(const std::string& id) { return "document.getElementById('" + id + "')?.textContent"; }

// Nothing that came from outside became markup or ran.
void expect_no_injection(PageHost& host) {
  // An img taken from the hostile text would show up under #screen only if text had been inserted
  // as markup.
  EXPECT_EQ(host.run("return document.querySelectorAll('#screen img').length;"), "0");
  // typeof on a global that was never set gives "undefined" without throwing; host.run returns it
  // JSON-quoted. Either the onerror or an injected script would have set it.
  EXPECT_EQ(host.run("return typeof window.__pwned;"), "\"undefined\"");
}

// Standing answers for the four boot commands, so a boot reaches load_persisted and routes on the
// given settings record. Contribute is off, so no consent notice and no auto_join_mesh come up.
// Tests override single calls with host.next, which takes effect before these.
void sign_in_answers(PageHost& host, const std::string& settings) {
  host.on("refresh_session", answer(session));
  host.on("get_login_state", answer(session));
  host.on("load_persisted", answer(settings));
  host.on("contribute_feature_enabled", answer("false"));
}

// One inventory entry. json::to_text writes 0.3 as a JSON number and quotes and escapes the id, so
// a hostile id stays a JSON string. role_hint is always chat.
std::string item(const std::string& id, double gb, bool installed) {
  return R"({"download_size_gb":)" + json::to_text(json::Value(gb)) + R"(,"id":)" + json::to_text(json::Value(id)) +
         R"(,"installed":)" + (installed ? "true" : "false") + R"(,"role_hint":"chat"})";
}

// probe_hardware reply. The card shows free_disk_gb 412.36 as "412.4 GB" and total_ram_gb 15.96 as
// "16.0 GB". warm_set is spliced in raw, so callers pass comma-joined item JSON, or "" for none;
// the page falls back to it when the inventory fails.
std::string probe(const std::string& warm_set, const std::string& gpu = "apple_metal", bool ollama = true) {
  return R"({"capacity":{"cpu_cores":8,"free_disk_gb":412.36,"gpu_class":)" + json::to_text(json::Value(gpu)) +
         R"(,"total_ram_gb":15.96},"ollama_installed":)" + (ollama ? "true" : "false") +
         R"(,"recommendation":{"optional_set":[],"tier":"T2","warm_set":[)" + warm_set + "]}}";
}

// Only the recommended list is filled; installed and optional stay empty in every case here.
std::string inventory(const std::vector<std::string>& items) {
  std::string out = R"({"installed":[],"optional":[],"recommended":[)";
  // A comma goes before every item but the first; for zero items the result is "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// ---- boot and routing ----------------------------------------------------------------------

struct RouteCase {
  // Used as the test name suffix through the suite's name lambda and through PrintTo.
  std::string name;
  Outcome login;
  Outcome persisted;
  Outcome contribute;
  // Matched with ElementsAreArray, so both an extra call and a reordered call fail the case.
  std::vector<std::string> calls;  // in order
  std::string screen;              // a JS expression that holds on the expected screen
};

// Makes gtest print a failing parameter by its name instead of its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class OnboardingRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(OnboardingRouting, BootGoesToTheRightScreen) {
  const RouteCase& c = GetParam();
  PageHost host;
  // refresh_session fails in every case, and the boot must still go on to get_login_state; both
  // appear in boot_calls.
  host.on("refresh_session", failure("no stored session to refresh"));
  host.on("get_login_state", c.login);
  host.on("load_persisted", c.persisted);
  host.on("contribute_feature_enabled", c.contribute);
  // Holding these keeps the page on the screen that started them. Otherwise an unanswered join or
  // probe could move it on to the next screen.
  host.on("auto_join_mesh", hold());
  host.on("probe_hardware", hold());
  ASSERT_TRUE(host.start());
  // host.names() holds the invoked command names in call order.
  EXPECT_THAT(host.names(), ElementsAreArray(c.calls));
  EXPECT_TRUE(host.wait_for(c.screen)) << host.text(screen_text);
  // Whatever screen came up, the boot timer went with it.
  ASSERT_TRUE(host.advance(20s));
  EXPECT_TRUE(host.wait_for(c.screen));
}

// With no session the boot stops after these two calls; load_persisted is never invoked.
const std::vector<std::string> boot_calls = {"refresh_session", "get_login_state"};
// A signed-in boot always makes these four calls in this order; `more` lists what the routing adds
// after them.
std::vector<std::string> routed(std::vector<std::string> more) {
  std::vector<std::string> out = {"refresh_session", "get_login_state", "load_persisted", "contribute_feature_enabled"};
  out.insert(out.end(), more.begin(), more.end());
  return out;
}
// Both the b-apple button and the email field exist only on the sign-in screen.
const std::string sign_in_screen = "document.getElementById('b-apple') && document.getElementById('email')";
// Exact equality, so the check holds only while this message is the whole screen, with nothing
// beside it.
const std::string models_check =
    "document.getElementById('screen').textContent === \"Checking this Mac's hardware and models…\"";
// The message text plus the spinner together mark the hand-off, as opposed to the boot spinner
// alone.
const std::string handoff_screen =
    "document.getElementById('m')?.textContent === 'Starting tallowFinch…' && document.querySelector('#screen .spin')";
// b-keep and b-local appear only on the contributing notice.
const std::string notice_screen = "document.getElementById('b-keep') && document.getElementById('b-local')";

// Consent with granted_at set: with contributing on, the boot also calls auto_join_mesh and still
// hands off.
const std::string granted =
    R"({"consent":{"granted_at":"2026-01-02T03:04:05.000Z","version":"2026.06.1"},"models_ready":true})";
// Consent with revoked_at set: with contributing on, the boot skips the join and hands off.
const std::string revoked =
    R"({"consent":{"granted_at":"2026-01-02T03:04:05.000Z","revoked_at":"2026-02-02T03:04:05.000Z","version":"2026.06.1"},"models_ready":true})";

// Routing per case: no session, or a failing login state, leads to sign-in after two calls.
// models_ready false leads to the probe. A contribute answer of the text "true", or a failure,
// counts as off. With contributing on, undecided consent leads to the notice, revoked consent to
// the hand-off, and granted consent to the join and then the hand-off. A failing load_persisted
// shows the card naming load_persisted, with the hostile text as the literal second paragraph.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnboardingRouting,
    ::testing::Values(
        RouteCase{"NoSession", answer("null"), answer(ready), answer("false"), boot_calls, sign_in_screen},
        RouteCase{"LoginStateFails", failure("secret store locked"), answer(ready), answer("false"), boot_calls,
                  sign_in_screen},
        RouteCase{"ModelsNotReady", answer(session), answer(not_ready), answer("false"), routed({"probe_hardware"}),
                  models_check},
        RouteCase{"ModelsReady", answer(session), answer(ready), answer("false"), routed({}), handoff_screen},
        RouteCase{"ContributeAnswersTextTrue", answer(session), answer(ready), answer("\"true\""), routed({}),
                  handoff_screen},
        RouteCase{"ContributeFails", answer(session), answer(ready),
                  failure("Command contribute_feature_enabled not found"), routed({}), handoff_screen},
        RouteCase{"ContributingConsentUndecided", answer(session), answer(ready), answer("true"), routed({}),
                  notice_screen},
        RouteCase{"ContributingConsentRevoked", answer(session), answer(revoked), answer("true"), routed({}),
                  handoff_screen},
        RouteCase{"ContributingConsentGranted", answer(session), answer(granted), answer("true"),
                  routed({"auto_join_mesh"}), handoff_screen},
        RouteCase{"LoadPersistedFails",
                  answer(session),
                  failure(hostile),
                  answer("false"),
                  {"refresh_session", "get_login_state", "load_persisted"},
                  "document.getElementById('b-retry') && document.querySelector('#screen b').textContent === "
                  "'load_persisted' && document.querySelectorAll('#screen p')[1].textContent === " +
                      json::to_text(json::Value(hostile))}),
    [](const auto& info) { return info.param.name; });

TEST(OnboardingBoot, SignedInWithModelsHandsOffByReplacingThePage) {
  // The cockpit page carries p#c, so reading its text proves the window now shows this page.
  HttpServer cockpit(html_pages({}, "<!doctype html><html><body><p id=c>cockpit</p></body></html>"), std::nullopt,
                     8901);
  PageHost host;
  sign_in_answers(host, ready);
  // The first cockpit_ready check answers false through this one-time answer; every later check
  // gets the standing true.
  host.next("cockpit_ready", answer("false"));
  host.on("cockpit_ready", answer("true"));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_for(handoff_screen));
  // The first check comes one poll interval after the hand-off began.
  ASSERT_TRUE(host.advance(699ms));
  EXPECT_EQ(host.count("cockpit_ready"), 0u);
  ASSERT_TRUE(host.advance(1ms));
  EXPECT_EQ(host.count("cockpit_ready"), 1u);
  EXPECT_EQ(host.text(element_text("m")), starting);
  // Steps the page's clock directly by one interval. The second check answers true, and the page
  // starts navigating away.
  host.run("__clock.advance(700); return null;");
  // Spins the loop until the load of the cockpit URL has finished.
  ASSERT_TRUE(host.spin_until([&] { return host.finished_urls().back() == "http://127.0.0.1:8901/"; }));
  EXPECT_EQ(host.count("cockpit_ready"), 2u);
  EXPECT_EQ(host.text(element_text("c")), "cockpit");
  // Replaced, not pushed: there is no way back to the onboarding page.
  EXPECT_FALSE(host.can_go_back());
  // With location replaced rather than pushed, the history holds just the one entry.
  EXPECT_EQ(host.run("return history.length;"), "1");
}

// ---- the boot-problem card -------------------------------------------------------------------

struct HungCase {
  // The command whose first call is held.
  std::string command;
  // The step name the card is expected to show for that hold.
  std::string step;
};

// Prints the held command's name for a failing parameter.
void PrintTo(const HungCase& c, std::ostream* os) { *os << c.command; }

class OnboardingHungStep : public ::testing::TestWithParam<HungCase> {};

TEST_P(OnboardingHungStep, CardNamesTheStepAfter15sAndTheLateAnswerStillRoutes) {
  PageHost host;
  sign_in_answers(host, ready);
  // host.next holds only the first call of that command; any later call would get the standing
  // answer.
  host.next(GetParam().command, hold());
  ASSERT_TRUE(host.start());
  // One millisecond short of the 15 s deadline: no card yet, and the boot spinner is still up.
  ASSERT_TRUE(host.advance(14999ms));
  EXPECT_EQ(host.text(card_shown), "");
  EXPECT_TRUE(host.wait_for("document.querySelector('#screen .spin')"));
  // Exactly 15 000 ms since boot: the card appears.
  ASSERT_TRUE(host.advance(1ms));
  ASSERT_TRUE(host.wait_for(card_shown));
  EXPECT_EQ(host.text("document.querySelector('#screen .card-title').textContent"),
            "tallowFinch didn't finish starting");
  EXPECT_EQ(host.text("document.querySelectorAll('#screen .card p')[0].textContent"),
            "The step that didn't finish: " + GetParam().step);
  // The step name also appears in bold inside the card's first paragraph.
  EXPECT_EQ(host.text("document.querySelector('#screen .card b').textContent"), GetParam().step);
  EXPECT_EQ(host.text("document.querySelectorAll('#screen .card p')[1].textContent"),
            "This step did not finish within 15s.");
  EXPECT_EQ(host.text(element_text("b-retry")), "Try again");
  EXPECT_THAT(host.text(screen_text), HasSubstr("If this keeps happening, quit and reopen tallowFinch."));
  // The step finishes late: the boot carries on and its next screen replaces the card.
  const std::string& command = GetParam().command;
  // Each released answer is one that lets the boot carry on from that step: a session for either
  // session command, the ready record for load_persisted, false for contribute. The boot then ends
  // on the hand-off.
  ASSERT_TRUE(host.release(command, command == "get_login_state"              ? answer(session)
                                    : command == "load_persisted"             ? answer(ready)
                                    : command == "contribute_feature_enabled" ? answer("false")
                                                                              : answer(session)));
  EXPECT_TRUE(host.wait_for(handoff_screen)) << host.text(screen_text);
}

// When contribute_feature_enabled is the call that hangs, the card names load_persisted, as the
// last case expects.
INSTANTIATE_TEST_SUITE_P(Cases, OnboardingHungStep,
                         ::testing::Values(HungCase{"refresh_session", "refresh_session"},
                                           HungCase{"get_login_state", "get_login_state"},
                                           HungCase{"load_persisted", "load_persisted"},
                                           HungCase{"contribute_feature_enabled", "load_persisted"}),
                         [](const auto& info) { return info.param.command; });

// Two holds are queued for refresh_session: one for the first page and one for the page that Try
// again reloads.
TEST(OnboardingBootCard, TryAgainRunsTheWholeBootWithAFreshTimer) {
  PageHost host;
  sign_in_answers(host, ready);
  host.next("refresh_session", hold());
  host.next("refresh_session", hold());
  ASSERT_TRUE(host.start());
  // Exactly the 15 s deadline, so the card is up.
  ASSERT_TRUE(host.advance(15s));
  ASSERT_TRUE(host.wait_for(card_shown));
  host.run("document.getElementById('b-retry').click(); return null;");
  // Two finished loads and two refresh_session calls mean that the click reloaded the page and the
  // boot began again.
  ASSERT_TRUE(host.spin_until([&] { return host.finished_urls().size() == 2 && host.count("refresh_session") == 2; }));
  // The first page's late answer goes nowhere.
  ASSERT_TRUE(host.release("refresh_session", failure("no stored session to refresh")));
  EXPECT_TRUE(host.wait_for("document.querySelector('#screen .spin') && !document.getElementById('b-retry')"));
  // Only one timer is pending: the new boot's deadline, with nothing left over from the first
  // page.
  EXPECT_EQ(host.run("return __clock.pending();"), "1");
  // The new deadline is measured from the reload: no card at 14 999 ms, a card at 15 000 ms.
  ASSERT_TRUE(host.advance(14999ms));
  EXPECT_EQ(host.text(card_shown), "");
  ASSERT_TRUE(host.advance(1ms));
  EXPECT_TRUE(host.wait_for(card_shown));
}

// get_login_state is held, so the boot is still between screens when the script error arrives.
TEST(OnboardingBootCard, ScriptErrorBeforeAScreenShowsTheCard) {
  PageHost host;
  sign_in_answers(host, ready);
  host.next("get_login_state", hold());
  ASSERT_TRUE(host.start());
  // An inline script's uncaught throw reaches the window's error handler, which shows the card for
  // the step in progress.
  host.run(
      "var s = document.createElement('script'); s.textContent = 'throw new Error(\"boom\")';"
      "document.body.appendChild(s); return null;");
  ASSERT_TRUE(host.wait_for(card_shown));
  // The card names the held step, not the script.
  EXPECT_EQ(host.text("document.querySelector('#screen .card b').textContent"), "get_login_state");
  // The engine may mute the details of an inline script's error; either way there is a detail.
  EXPECT_NE(host.text("document.querySelectorAll('#screen .card p')[1].textContent"), "");
}

// The event's message is the generic "Uncaught", while its error object carries the hostile text.
TEST(OnboardingBootCard, ErrorMessageIsShownLiterally) {
  PageHost host;
  sign_in_answers(host, ready);
  host.next("refresh_session", hold());
  ASSERT_TRUE(host.start());
  // The detail paragraph must equal the error object's message, not the event's message, and it
  // must be shown as text.
  host.run("window.dispatchEvent(new ErrorEvent('error', { message: 'Uncaught', error: new Error(" +
           json::to_text(json::Value(hostile)) + ") })); return null;");
  ASSERT_TRUE(host.wait_for(card_shown));
  EXPECT_EQ(host.text("document.querySelector('#screen .card b').textContent"), "refresh_session");
  EXPECT_EQ(host.text("document.querySelectorAll('#screen .card p')[1].textContent"), hostile);
  expect_no_injection(host);
}

// An unhandled rejection before any screen shows the card; its reason, a plain string here,
// becomes the detail verbatim.
TEST(OnboardingBootCard, UnhandledRejectionBeforeAScreenShowsTheCard) {
  PageHost host;
  sign_in_answers(host, ready);
  host.next("refresh_session", hold());
  ASSERT_TRUE(host.start());
  host.run("Promise.reject(" + json::to_text(json::Value(hostile)) + "); return null;");
  ASSERT_TRUE(host.wait_for(card_shown));
  EXPECT_EQ(host.text("document.querySelector('#screen .card b').textContent"), "refresh_session");
  EXPECT_EQ(host.text("document.querySelectorAll('#screen .card p')[1].textContent"), hostile);
  expect_no_injection(host);
}

// Once a screen is up, neither errors nor rejections bring the card, and 30 s on the clock shows
// the boot timer is gone.
TEST(OnboardingBootCard, NoCardOnceAScreenIsUp) {
  PageHost host;
  host.on("refresh_session", failure("no stored session to refresh"));
  host.on("get_login_state", answer("null"));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_for(sign_in_screen));
  host.run(
      "var s = document.createElement('script'); s.textContent = 'throw new Error(\"late\")';"
      "document.body.appendChild(s); Promise.reject('late'); return null;");
  ASSERT_TRUE(host.advance(30s));
  EXPECT_EQ(host.text(card_shown), "");
  EXPECT_TRUE(host.wait_for(sign_in_screen));
}

// ---- sign-in ---------------------------------------------------------------------------------

class OnboardingSignIn : public ::testing::Test {
 protected:
  // The boot lands on sign-in. begin_social_login is held, so each attempt stays busy until the
  // test releases it.
  void SetUp() override {
    host.on("refresh_session", failure("no stored session to refresh"));
    host.on("get_login_state", answer("null"));
    host.on("begin_social_login", hold());
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.wait_for(sign_in_screen));
    before = host.calls().size();
  }
  // The JSON args of every begin_social_login call, in call order.
  std::vector<std::string> login_args() const {
    std::vector<std::string> out;
    for (const auto& c : host.calls()) {
      if (c.command == "begin_social_login") out.push_back(c.args);
    }
    return out;
  }
  // The disabled flags of the four sign-in controls in a fixed order, returned as a JSON array
  // text, e.g. "[true,true,true,true]" while busy.
  std::string controls() {
    return host.run(
        "return ['b-apple','b-google','email','b-email'].map(function (id) {"
        " return document.getElementById(id).disabled; });");
  }
  // The value goes in as a JSON literal, so spaces, tabs and quotes reach the field unchanged. The
  // Enter path dispatches a bubbling keydown on the field; the other path clicks the button.
  void submit_email(const std::string& value, bool with_enter = false) {
    std::string literal = json::to_text(json::Value(value));
    if (with_enter) {
      host.run("var e = document.getElementById('email'); e.value = " + literal +
               "; e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;");
    } else {
      host.run("document.getElementById('email').value = " + literal +
               "; document.getElementById('b-email').click(); return null;");
    }
    // Waits for any invoke the submit starts before the test reads calls.
    host.settle();
  }
  PageHost host;
  std::size_t before = 0;
};

TEST_F(OnboardingSignIn, ScreenTexts) {
  EXPECT_EQ(host.text("document.querySelector('#screen .card-title').textContent"), "Create your account");
  EXPECT_EQ(host.text(element_text("b-apple")), "Continue with Apple");
  EXPECT_EQ(host.text(element_text("b-google")), "Continue with Google");
  EXPECT_EQ(host.text(element_text("b-email")), "Continue with email");
  EXPECT_EQ(host.text(element_text("m")), "");
  EXPECT_EQ(host.run("var e = document.getElementById('email'); return [e.type, e.inputMode, e.autocomplete];"),
            R"(["email","email","email"])");
  EXPECT_THAT(host.text(screen_text), HasSubstr("Signing in creates your free account and unlocks tallowFinch."));
  EXPECT_EQ(host.run("return __clock.pending();"), "0");  // the boot timer is gone
}

// A sign-in attempt disables every control, and a failure from the shell brings them back without
// the boot card.
TEST_F(OnboardingSignIn, AppleIsBusyThenFailsAndCanRetry) {
  host.run("document.getElementById('b-apple').click(); return null;");
  ASSERT_TRUE(host.settle());
  // The b-apple button sends only its connection name, with no login hint.
  EXPECT_THAT(login_args(), ElementsAreArray({std::string(R"({"connection":"apple"})")}));
  EXPECT_EQ(controls(), "[true,true,true,true]");
  EXPECT_EQ(host.text(element_text("m")), "Opening your browser to sign in…");
  EXPECT_EQ(host.text("document.getElementById('m').className"), "msg");
  // Busy: no second sign-in can start.
  host.run(
      "document.getElementById('b-google').click(); document.getElementById('b-email').click();"
      "document.getElementById('email').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' })); return null;");
  ASSERT_TRUE(host.settle());
  EXPECT_EQ(login_args().size(), 1u);
  // Five minutes later the shell gives up: the failure, and the controls come back. Never the card.
  ASSERT_TRUE(host.advance(300s));
  ASSERT_TRUE(host.release("begin_social_login", failure("login timed out (no redirect within 5 minutes)")));
  EXPECT_EQ(host.text(element_text("m")), "Sign-in failed: login timed out (no redirect within 5 minutes)");
  EXPECT_EQ(host.text("document.getElementById('m').className"), "msg err");
  EXPECT_EQ(controls(), "[false,false,false,false]");
  EXPECT_EQ(host.text(card_shown), "");
  // After the failure a different provider can start; its connection name is the second entry
  // below.
  host.run("document.getElementById('b-google').click(); return null;");
  ASSERT_TRUE(host.settle());
  EXPECT_THAT(login_args(), ElementsAreArray({std::string(R"({"connection":"apple"})"),
                                              std::string(R"({"connection":"google-oauth2"})")}));
}

// The failure text is shown literally after the prefix, and the field keeps what was typed.
TEST_F(OnboardingSignIn, FailureTextIsShownLiterallyAndTheFieldKeepsItsValue) {
  submit_email("me@example.com");
  ASSERT_TRUE(host.release("begin_social_login", failure(hostile)));
  EXPECT_EQ(host.text(element_text("m")), "Sign-in failed: " + hostile);
  EXPECT_EQ(host.text("document.getElementById('email').value"), "me@example.com");
  expect_no_injection(host);
}

TEST_F(OnboardingSignIn, EmailCheck) {
  struct Case {
    std::string typed;
    std::string hint;  // empty: rejected
  };
  // Rejected: no at sign, a space, two at signs, a domain without a dot, an empty label before the
  // dot, a trailing dot, and empty input. Accepted: surrounding spaces and tab, trimmed from the
  // hint, and "x@a..b", which this check lets through.
  const std::vector<Case> cases = {
      {"no-at-sign.example.com", ""},
      {"first last@example.com", ""},
      {"a@b@example.com", ""},
      {"user@localhost", ""},
      {"user@.com", ""},
      {"user@example.", ""},
      {"", ""},
      {"  someone@mail.example.co.uk \t", "someone@mail.example.co.uk"},
      {"x@a..b", "x@a..b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::size_t seen = login_args().size();
    // Each case is tried through the button and through Enter.
    for (bool enter : {false, true}) {
      submit_email(c.typed, enter);
      if (c.hint.empty()) {
        // A rejected address makes no call, shows the error message and leaves every control
        // enabled.
        EXPECT_EQ(login_args().size(), seen);
        EXPECT_EQ(host.text(element_text("m")), "Enter a valid email address.");
        EXPECT_EQ(host.text("document.getElementById('m').className"), "msg err");
        EXPECT_EQ(controls(), "[false,false,false,false]");
        continue;
      }
      ASSERT_EQ(login_args().size(), seen + 1);
      EXPECT_EQ(login_args().back(),
                R"({"connection":"email","loginHint":)" + json::to_text(json::Value(c.hint)) + "}");
      EXPECT_EQ(host.text(element_text("m")), "Opening your browser to sign in…");
      EXPECT_EQ(host.text("document.getElementById('m').className"), "msg");
      // Ends the busy state, so the next submit can start a new attempt.
      ASSERT_TRUE(host.release("begin_social_login", failure("state mismatch on OAuth callback")));
      ++seen;
      // An invalid address next: the error colour again, no call.
      submit_email("bad");
      EXPECT_EQ(host.text("document.getElementById('m').className"), "msg err");
    }
  }
}

TEST_F(OnboardingSignIn, SuccessRoutesOn) {
  host.on("load_persisted", answer(ready));
  host.on("contribute_feature_enabled", answer("false"));
  // Holding the first load_persisted keeps the page on sign-in long enough to read the success
  // message.
  host.next("load_persisted", hold());
  host.run("document.getElementById('b-apple').click(); return null;");
  ASSERT_TRUE(host.release("begin_social_login", answer(session)));
  EXPECT_EQ(host.text(element_text("m")), "Signed in! Setting things up…");
  // The controls stay disabled after success, while the routing goes on.
  EXPECT_EQ(controls(), "[true,true,true,true]");
  ASSERT_TRUE(host.release("load_persisted", answer(ready)));
  EXPECT_TRUE(host.wait_for(handoff_screen));
}

// After sign-in, an unreadable settings store shows as a message on the sign-in screen with
// controls re-enabled, never the boot card.
TEST_F(OnboardingSignIn, SettingsThatCannotBeReadAfterSignInAreShownOnTheScreen) {
  host.on("load_persisted", failure("settings store unreadable"));
  host.run("document.getElementById('b-apple').click(); return null;");
  ASSERT_TRUE(host.release("begin_social_login", answer(session)));
  EXPECT_EQ(host.text(card_shown), "");
  EXPECT_EQ(host.text(element_text("m")), "Could not load your settings: settings store unreadable");
  EXPECT_EQ(controls(), "[false,false,false,false]");
}

// ---- the models card -------------------------------------------------------------------------

struct ModelsCase {
  std::string name;
  std::string probe;
  Outcome inventory;
  std::string summary;
  std::string button;
  std::string stats;
  // false when the probe reports no model runtime; the download button is then disabled.
  bool download_enabled;
};

void PrintTo(const ModelsCase& c, std::ostream* os) { *os << c.name; }

class OnboardingModelsCard : public ::testing::TestWithParam<ModelsCase> {};

TEST_P(OnboardingModelsCard, CountsSizesAndHardware) {
  const ModelsCase& c = GetParam();
  PageHost host;
  sign_in_answers(host, not_ready);
  host.on("probe_hardware", answer(c.probe));
  host.on("list_model_inventory", c.inventory);
  // Answered, but never expected here: showing the card saves nothing.
  host.on("save_settings", answer("null"));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_for("document.getElementById('b-dl')")) << host.text(screen_text);
  EXPECT_EQ(host.text("document.querySelector('#screen .card-title').textContent"), "Add local AI models");
  EXPECT_EQ(host.text("document.querySelectorAll('#screen .card p')[0].textContent"),
            "tallowFinch runs AI models right on this Mac — private, fast, no per-query fees. Only the models you "
            "don't already have will download.");
  EXPECT_EQ(host.text("document.querySelectorAll('#screen .card p')[1].textContent"), c.summary);
  EXPECT_EQ(host.text(element_text("b-dl")), c.button);
  EXPECT_EQ(host.text(element_text("b-later")), "Not now — open tallowFinch");
  // Each stat as label=value joined with "|". host.run returns the joined string JSON-quoted,
  // hence the to_text on the expected side.
  EXPECT_EQ(host.run("return Array.from(document.querySelectorAll('#screen .stat')).map(function (s) {"
                     " return s.children[0].textContent + '=' + s.querySelector('.v').textContent; }).join('|');"),
            json::to_text(json::Value(c.stats)));
  EXPECT_EQ(host.run("return !document.getElementById('b-dl').disabled;"), c.download_enabled ? "true" : "false");
  EXPECT_EQ(host.count("save_settings"), 0u);
  expect_no_injection(host);
}

// Three warm-set items with sizes 0.3 + 5.0 + 4.7 = 10.0 GB.
const std::string three_warm =
    item("llama3.2:1b", 0.3, false) + "," + item("qwen2.5:7b", 5.0, false) + "," + item("gemma3:4b", 4.7, false);

// Sizes worked through: one installed item of 0.3 is left out, leaving 2.0 + 4.7 + 1.6 + 1.1 =
// 9.4. None installed gives 10.0. A failed inventory falls back to the probe's warm set, 4.66 +
// 0.05 = 4.71, shown as 4.7. One item of 0.15 shows 0.1, and 1.25 shows 1.3. Only apple_metal gets
// a display name; other GPU classes are shown verbatim.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnboardingModelsCard,
    ::testing::Values(
        ModelsCase{"OneOfFiveInstalled", probe(three_warm),
                   answer(inventory({item("a", 0.3, true), item("b", 2.0, false), item("c", 4.7, false),
                                     item("d", 1.6, false), item("e", 1.1, false)})),
                   "1 of 5 recommended models are already on this Mac — only 9.4 GB left to download.",
                   "Download (9.4 GB) — tallowFinch opens when done",
                   "Free disk=412.4 GB|RAM=16.0 GB|GPU=Apple Silicon (Metal)", true},
        ModelsCase{"NoneInstalled", probe(three_warm, "nvidia_cuda"),
                   answer(inventory({item("a", 0.3, false), item("b", 5.0, false), item("c", 4.7, false)})),
                   "Recommended set: 10.0 GB total (3 models).", "Download (10.0 GB) — tallowFinch opens when done",
                   "Free disk=412.4 GB|RAM=16.0 GB|GPU=nvidia_cuda", true},
        ModelsCase{"EmptyList", probe(""), answer(inventory({})), "Recommended set: 0.0 GB total (0 models).",
                   "Download (0.0 GB) — tallowFinch opens when done",
                   "Free disk=412.4 GB|RAM=16.0 GB|GPU=Apple Silicon (Metal)", true},
        ModelsCase{
            "InventoryFailsUsesTheWarmSet",
            probe(
                R"({"download_size_gb":4.66,"id":"x","role_hint":"chat"},{"download_size_gb":0.05,"id":"y","role_hint":"embed"})",
                "amd"),
            failure("model runtime unreachable"), "Recommended set: 4.7 GB total (2 models).",
            "Download (4.7 GB) — tallowFinch opens when done", "Free disk=412.4 GB|RAM=16.0 GB|GPU=amd", true},
        ModelsCase{"NoModelRuntime", probe(three_warm, "apple_metal", false),
                   answer(inventory({item("a", 0.15, false)})), "Recommended set: 0.1 GB total (1 models).",
                   "Download (0.1 GB) — tallowFinch opens when done",
                   "Free disk=412.4 GB|RAM=16.0 GB|GPU=Apple Silicon (Metal)", false},
        ModelsCase{"HostileGpuClass", probe(three_warm, hostile), answer(inventory({item(hostile, 1.25, false)})),
                   "Recommended set: 1.3 GB total (1 models).", "Download (1.3 GB) — tallowFinch opens when done",
                   "Free disk=412.4 GB|RAM=16.0 GB|GPU=" + hostile, true}),
    [](const auto& info) { return info.param.name; });

// Every recommended model installed: the page saves the record as ready and hands off without
// showing the card.
TEST(OnboardingModels, AllInstalledSavesReadyAndHandsOffWithoutACard) {
  PageHost host;
  sign_in_answers(host, not_ready);
  host.on("probe_hardware", answer(probe(three_warm)));
  host.on("list_model_inventory", answer(inventory({item("a", 0.3, true), item("b", 5.0, true)})));
  host.on("save_settings", answer("null"));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_for(handoff_screen));
  ASSERT_EQ(host.count("save_settings"), 1u);
  for (const auto& c : host.calls()) {
    if (c.command == "save_settings") {
      // The saved record is the loaded not_ready one with models_ready flipped to true;
      // warm_models stays as loaded.
      EXPECT_EQ(c.args,
                R"({"settings":{"consent":{"version":""},"models_ready":true,"node_name":"desk","warm_models":[]}})");
    }
  }
  // No download button was ever shown.
  EXPECT_EQ(host.text("document.getElementById('b-dl')"), "");
}

// "Not now" saves models_ready false and hands off even when the save fails.
TEST(OnboardingModels, NotNowSavesNotReadyAndHandsOffEvenWhenTheSaveFails) {
  PageHost host;
  sign_in_answers(host, not_ready);
  host.on("probe_hardware", answer(probe(three_warm)));
  host.on("list_model_inventory", answer(inventory({item("a", 0.3, false)})));
  host.on("save_settings", failure("disk full"));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_for("document.getElementById('b-later')"));
  host.run("document.getElementById('b-later').click(); return null;");
  ASSERT_TRUE(host.settle());
  EXPECT_TRUE(host.wait_for(handoff_screen));
  ASSERT_EQ(host.count("save_settings"), 1u);
  // The last call is the save, with the loaded record unchanged apart from models_ready.
  EXPECT_EQ(host.calls().back().args,
            R"({"settings":{"consent":{"version":""},"models_ready":false,"node_name":"desk","warm_models":[]}})");
}

// With contributing on, the join runs in the background while the models screen is up. The save
// of "Not now" (and of all installed) waits for the join to end and saves the record as it stands
// then in memory, not the copy read before the join (and not the file read again).
TEST(OnboardingModels, SavesWaitForTheBackgroundJoinAndSaveTheRecordAfterIt) {
  // The consent part, shared by both records so the expected save can be built from it.
  const std::string consent = R"("consent":{"granted_at":"2026-01-02T03:04:05.000Z","version":"2026.06.1"})";
  // What load_persisted returns at boot, before the join.
  const std::string before_the_join = "{" + consent + R"(,"joined":false,"models_ready":false,"warm_models":[]})";
  // What get_settings returns once the join has ended; joined, node_name and warm_models differ
  // from the boot's copy.
  const std::string after_the_join =
      "{" + consent + R"(,"joined":true,"models_ready":false,"node_name":"studio","warm_models":["llama3.2:1b"]})";
  struct Case {
    const char* name;
    Outcome inventory;
    bool click_not_now;
    const char* models_ready;
  };
  const Case cases[] = {
      {"not now", answer(inventory({item("a", 0.3, false)})), true, "false"},
      {"all installed", answer(inventory({item("a", 0.3, true)})), false, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageHost host;
    host.on("refresh_session", answer(session));
    host.on("get_login_state", answer(session));
    host.on("load_persisted", answer(before_the_join));
    host.on("contribute_feature_enabled", answer("true"));
    // The join is held, so the save has to wait while the models screen is up.
    host.on("auto_join_mesh", hold());
    host.on("probe_hardware", answer(probe(three_warm)));
    host.on("list_model_inventory", c.inventory);
    host.on("save_settings", answer("null"));
    ASSERT_TRUE(host.start());
    if (c.click_not_now) {
      ASSERT_TRUE(host.wait_for("document.getElementById('b-later')"));
      host.run("document.getElementById('b-later').click(); return null;");
    }
    // While the join is pending nothing is saved, and the file is read only once, at boot.
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.count("save_settings"), 0u);
    EXPECT_EQ(host.count("load_persisted"), 1u);

    // Queued before the release, so the read after the join gets the updated record.
    host.next("get_settings", answer(after_the_join));
    // The join answers with a node id; that ends the wait.
    ASSERT_TRUE(host.release("auto_join_mesh", answer("\"node-1\"")));
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.count("load_persisted"), 1u);
    EXPECT_TRUE(host.wait_for(handoff_screen));
    ASSERT_EQ(host.count("save_settings"), 1u);
    // The saved record is after_the_join with models_ready set per case: false for "not now", true
    // for "all installed".
    EXPECT_EQ(host.calls().back().args, "{\"settings\":{" + consent + R"(,"joined":true,"models_ready":)" +
                                            c.models_ready +
                                            R"(,"node_name":"studio","warm_models":["llama3.2:1b"]}})");
  }
}

// A probe failure replaces the checking message with one error paragraph. The inventory is never
// asked for.
TEST(OnboardingModels, ProbeFailureIsTheOnlyThingOnTheScreen) {
  PageHost host;
  sign_in_answers(host, not_ready);
  host.next("probe_hardware", hold());
  ASSERT_TRUE(host.start());
  EXPECT_EQ(host.text(screen_text), "Checking this Mac's hardware and models…");
  ASSERT_TRUE(host.release("probe_hardware", failure(hostile)));
  // Only one child under #screen: no card, no buttons and no stats beside the error.
  EXPECT_EQ(host.run("return document.getElementById('screen').children.length;"), "1");
  EXPECT_EQ(host.text("document.getElementById('screen').firstChild.className"), "msg err");
  EXPECT_EQ(host.text(screen_text), hostile);
  EXPECT_EQ(host.count("list_model_inventory"), 0u);
  expect_no_injection(host);
}

// ---- download and hand-off -------------------------------------------------------------------

std::string status(bool active, const std::string& current, const std::string& failed = "[]") {
  // get_model_download_status reply. current and failed are spliced in raw, so pass "null", a
  // progress object, or a JSON array text.
  return R"({"active":)" + std::string(active ? "true" : "false") + R"(,"completed":[],"current":)" + current +
         R"(,"failed":)" + failed + R"(,"queue":[]})";
}
std::string progress(const std::string& id, const std::string& message, double percent) {
  // completed 1 of total 2 is fixed; percent goes through to_text, so 42.5 stays a JSON number.
  return R"({"completed":1,"message":)" + json::to_text(json::Value(message)) + R"(,"model_id":)" +
         json::to_text(json::Value(id)) + R"(,"percent":)" + json::to_text(json::Value(percent)) +
         R"(,"status":"pulling","total":2})";
}

// Boot to the models card with two items to download. The status is always active with nothing
// current, and the cockpit never reports ready, so the page stays on the download screen until a
// test changes an answer.
class OnboardingDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    sign_in_answers(host, not_ready);
    host.on("probe_hardware", answer(probe(three_warm)));
    host.on("list_model_inventory",
            answer(inventory({item("llama3.2:1b", 0.3, false), item("qwen2.5:7b", 5.0, false)})));
    // The start answer lists the ids it queued.
    host.on("start_model_download", answer(R"(["llama3.2:1b","qwen2.5:7b"])"));
    host.on("get_model_download_status", answer(status(true, "null")));
    host.on("cockpit_ready", answer("false"));
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.wait_for("document.getElementById('b-dl')"));
  }
  void click_download() {
    host.run("document.getElementById('b-dl').click(); return null;");
    ASSERT_TRUE(host.settle());
  }
  // The fill bar's inline width, e.g. "42.5%".
  std::string fill_width() { return host.text("document.getElementById('fill').style.width"); }
  PageHost host;
};

TEST_F(OnboardingDownload, ProgressThenSuccess) {
  click_download();
  EXPECT_EQ(host.text("document.querySelector('#screen .card-title').textContent"), "Downloading models");
  EXPECT_EQ(host.text(element_text("ptext")), "starting…");
  EXPECT_EQ(fill_width(), "0%");
  EXPECT_THAT(host.text(screen_text), HasSubstr("tallowFinch opens automatically when this finishes."));
  for (const auto& c : host.calls()) {
    if (c.command == "start_model_download") {
      // The download button asks for the recommended set only: no optional models and no explicit
      // ids.
      EXPECT_EQ(c.args, R"({"includeOptional":false,"modelIds":null})");
    }
  }
  struct Tick {
    std::string status;
    std::string text;
    std::string width;
  };
  // Worked ticks: 42.5 shows as 43% in the text while the bar keeps 42.5%. 150.4 shows as 150% in
  // the text but the bar caps at 100%. A status with nothing current keeps the last text and
  // width.
  const std::vector<Tick> ticks = {
      {status(true, progress("llama3.2:1b", "starting pull", 0)), "llama3.2:1b: starting pull (0%)", "0%"},
      {status(true, progress("llama3.2:1b", "pulling manifest", 42.5)), "llama3.2:1b: pulling manifest (43%)", "42.5%"},
      {status(true, progress("qwen2.5:7b", "verifying", 150.4)), "qwen2.5:7b: verifying (150%)", "100%"},
      // A failure while the download is still active does not stop the polling.
      {status(true, progress("qwen2.5:7b", hostile, 7), R"(["llama3.2:1b"])"), "qwen2.5:7b: " + hostile + " (7%)",
       "7%"},
      {status(true, "null"), "qwen2.5:7b: " + hostile + " (7%)", "7%"},
  };
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.text);
    host.next("get_model_download_status", answer(t.status));
    std::size_t polls = host.count("get_model_download_status");
    // Each 700 ms interval makes exactly one status poll.
    ASSERT_TRUE(host.advance(700ms));
    EXPECT_EQ(host.count("get_model_download_status"), polls + 1);
    EXPECT_EQ(host.text(element_text("ptext")), t.text);
    EXPECT_EQ(fill_width(), t.width);
  }
  expect_no_injection(host);
  // The shell marks the models ready: full bar, then the hand-off.
  host.next("load_persisted", answer(ready));
  ASSERT_TRUE(host.advance(700ms));
  EXPECT_TRUE(host.wait_for(handoff_screen));
  std::size_t polls = host.count("get_model_download_status");
  // Three more intervals after the hand-off bring no further status polls.
  ASSERT_TRUE(host.advance(2100ms));
  EXPECT_EQ(host.count("get_model_download_status"), polls);
}

// An inactive status that lists failed models ends the download: an error message names them, and
// the hand-off follows 2500 ms later.
TEST_F(OnboardingDownload, FailureHandsOffAfter2500ms) {
  click_download();
  host.next("get_model_download_status",
            answer(status(false, progress("qwen2.5:7b", "pull failed: " + hostile, 0),
                          R"(["qwen2.5:7b",)" + json::to_text(json::Value(hostile)) + "]")));
  ASSERT_TRUE(host.advance(700ms));
  // The failed ids are joined with ", ", and the hostile id appears as text.
  EXPECT_EQ(host.text(element_text("m")),
            "Some models failed: qwen2.5:7b, " + hostile + " — continuing with what downloaded.");
  EXPECT_EQ(host.text("document.getElementById('m').className"), "msg err");
  EXPECT_EQ(host.text(element_text("ptext")), "qwen2.5:7b: pull failed: " + hostile + " (0%)");
  expect_no_injection(host);
  std::size_t polls = host.count("get_model_download_status");
  // Through 2499 ms there are no more polls and the download screen stays up.
  ASSERT_TRUE(host.advance(2499ms));
  EXPECT_EQ(host.count("get_model_download_status"), polls);
  EXPECT_EQ(host.count("load_persisted"), 1u);  // only the boot's: the failing tick ended before it
  EXPECT_EQ(host.text("document.getElementById('fill') ? 'download' : 'gone'"), "download");
  // The 2500th millisecond brings the hand-off.
  ASSERT_TRUE(host.advance(1ms));
  EXPECT_TRUE(host.wait_for(handoff_screen));
}

// A failed start shows just the error text and never polls; the screen title stays.
TEST_F(OnboardingDownload, StartFailureStaysOnTheDownloadScreenWithoutPolling) {
  host.on("start_model_download", failure("run hardware probe first"));
  click_download();
  EXPECT_EQ(host.text(element_text("m")), "run hardware probe first");
  EXPECT_EQ(host.text("document.getElementById('m').className"), "msg err");
  ASSERT_TRUE(host.advance(5s));
  EXPECT_EQ(host.count("get_model_download_status"), 0u);
  EXPECT_EQ(host.text("document.querySelector('#screen .card-title').textContent"), "Downloading models");
}

// While a tick waits on the status, later intervals start no new tick.
TEST_F(OnboardingDownload, ATickDoesNotStartWhileThePreviousOneIsWaiting) {
  click_download();
  host.next("get_model_download_status", hold());
  ASSERT_TRUE(host.advance(700ms));
  EXPECT_EQ(host.count("get_model_download_status"), 1u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host.advance(700ms));
  EXPECT_EQ(host.count("get_model_download_status"), 1u);
  // The same for the second half of a tick.
  host.next("load_persisted", hold());
  // Releasing the status moves the tick on to its settings read: the boot's read plus this one
  // makes two.
  ASSERT_TRUE(host.release("get_model_download_status", answer(status(true, "null"))));
  EXPECT_EQ(host.count("load_persisted"), 2u);
  // The held settings read blocks new ticks just as the held status did.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host.advance(700ms));
  EXPECT_EQ(host.count("get_model_download_status"), 1u);
  // With not_ready answered the tick ends, and the next interval polls again.
  ASSERT_TRUE(host.release("load_persisted", answer(not_ready)));
  ASSERT_TRUE(host.advance(700ms));
  EXPECT_EQ(host.count("get_model_download_status"), 2u);
}

// Hand-off with the cockpit never ready: a message change at 60 s, and polling that goes on past
// it.
TEST(OnboardingHandoff, SlowStartMessageAfter60sAndPollingGoesOn) {
  PageHost host;
  sign_in_answers(host, ready);
  host.on("cockpit_ready", answer("false"));
  // The first check fails with no reply; the polling goes on regardless.
  host.next("cockpit_ready", failure("Command cockpit_ready did not reply"));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_for(handoff_screen));
  // Ticks at 700 ms steps: the 85th is at 59.5 s, the 86th at 60.2 s.
  for (int tick = 1; tick <= 85; ++tick) ASSERT_TRUE(host.advance(700ms));
  // 85 checks at 59.5 s, the failed first one included, and the message is still the starting one.
  EXPECT_EQ(host.count("cockpit_ready"), 85u);
  EXPECT_EQ(host.text(element_text("m")), starting);
  ASSERT_TRUE(host.advance(700ms));
  // The 86th check, at 60.2 s, brings the slow-start message.
  EXPECT_EQ(host.text(element_text("m")), slow_text);
  // A waiting check holds the next ones back; polling never stops on its own.
  host.next("cockpit_ready", hold());
  ASSERT_TRUE(host.advance(700ms));
  // Three more intervals pass with the 87th still waiting, so the count stays at 87.
  ASSERT_TRUE(host.advance(2100ms));
  EXPECT_EQ(host.count("cockpit_ready"), 87u);
  // Once released, the next interval makes the 88th check, and the slow message stays.
  ASSERT_TRUE(host.release("cockpit_ready", answer("false")));
  ASSERT_TRUE(host.advance(700ms));
  EXPECT_EQ(host.count("cockpit_ready"), 88u);
  EXPECT_EQ(host.text(element_text("m")), slow_text);
}

// ---- long texts ------------------------------------------------------------------------------

// One unbroken word far wider than the page: a path, an error text or a model id as it may come.
const std::string unbroken = "/" + std::string(299, 'W');

// The first words of every piece of text on the screen that reaches past its card (or, outside a
// card, past the page's column).
const std::string overflowing = R"(
  var out = [];
  var column = document.querySelector('.wrap');
  var walker = document.createTreeWalker(document.getElementById('screen'), NodeFilter.SHOW_TEXT);
  for (var t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim()) continue;
    var box = (t.parentElement.closest('.card') || column).getBoundingClientRect();
    var range = document.createRange();
    range.selectNodeContents(t);
    Array.prototype.forEach.call(range.getClientRects(), function (r) {
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(t.textContent.slice(0, 24));
    });
  }
  return out;)";

struct LongTextCase {
  std::string name;
  std::function<void(PageHost&)> reach;  // brings the page to a screen that shows `unbroken`
};

void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }

class OnboardingLongText : public ::testing::TestWithParam<LongTextCase> {};

// Each case shows the long word on some screen, then checks that no text line extends beyond its
// box.
TEST_P(OnboardingLongText, WrapsInsideItsCard) {
  PageHost host;
  GetParam().reach(host);
  // Checks first that the word is on the screen, so an empty result cannot come from a screen that
  // lacks it.
  ASSERT_THAT(host.text(screen_text), HasSubstr(unbroken));
  // overflowing returns the first 24 characters of each text that reaches past its card or column;
  // "[]" means none do.
  EXPECT_EQ(host.run(overflowing), "[]");
}

// Clicks by id, then waits for the invokes the click starts.
void click(PageHost& host, const std::string& id) {
  host.run("document.getElementById('" + id + "').click(); return null;");
  ASSERT_TRUE(host.settle());
}

// The same id sits in the probe's warm set and in the inventory, and the start answer lists it.
// The cockpit never reports ready, so the page stays on the download screen.
void reach_download(PageHost& host, const std::string& model) {
  sign_in_answers(host, not_ready);
  host.on("probe_hardware", answer(probe(item(model, 1.0, false))));
  host.on("list_model_inventory", answer(inventory({item(model, 1.0, false)})));
  host.on("start_model_download", answer("[" + json::to_text(json::Value(model)) + "]"));
  host.on("cockpit_ready", answer("false"));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.wait_for("document.getElementById('b-dl')"));
  click(host, "b-dl");
}

// Where the long word shows: the boot card's detail, the sign-in failure, the probe failure, the
// GPU stat, the progress line's model id, and the failed model's id and message.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnboardingLongText,
    ::testing::Values(LongTextCase{"BootProblemDetail",
                                   [](PageHost& host) {
                                     sign_in_answers(host, ready);
                                     // A failing first load_persisted shows the boot card with the
                                     // word as its detail.
                                     host.next("load_persisted", failure(unbroken));
                                     ASSERT_TRUE(host.start());
                                     ASSERT_TRUE(host.wait_for(card_shown));
                                   }},
                      LongTextCase{"SignInFailure",
                                   [](PageHost& host) {
                                     host.on("refresh_session", failure("no stored session to refresh"));
                                     host.on("get_login_state", answer("null"));
                                     // Fails at once, so the click leaves the failure message on
                                     // the sign-in screen.
                                     host.on("begin_social_login", failure(unbroken));
                                     ASSERT_TRUE(host.start());
                                     ASSERT_TRUE(host.wait_for(sign_in_screen));
                                     click(host, "b-apple");
                                   }},
                      LongTextCase{"HardwareCheckFailure",
                                   [](PageHost& host) {
                                     sign_in_answers(host, not_ready);
                                     // No wait follows here; the test's own check on the screen
                                     // text waits on the outcome.
                                     host.on("probe_hardware", failure(unbroken));
                                     ASSERT_TRUE(host.start());
                                   }},
                      LongTextCase{"ModelsCardHardware",
                                   [](PageHost& host) {
                                     sign_in_answers(host, not_ready);
                                     // The word is used as the GPU class, which is shown verbatim
                                     // in the stats.
                                     host.on("probe_hardware", answer(probe(three_warm, unbroken)));
                                     host.on("list_model_inventory",
                                             answer(inventory({item("llama3.2:1b", 0.3, false)})));
                                     ASSERT_TRUE(host.start());
                                     ASSERT_TRUE(host.wait_for("document.getElementById('b-dl')"));
                                   }},
                      LongTextCase{"DownloadProgress",
                                   [](PageHost& host) {
                                     // Registered before reach_download starts the page, so the
                                     // first poll already answers with this progress.
                                     host.on("get_model_download_status",
                                             answer(status(true, progress(unbroken, "pulling", 5))));
                                     reach_download(host, unbroken);
                                     // One interval: one poll, and the progress line shows the
                                     // word.
                                     ASSERT_TRUE(host.advance(700ms));
                                   }},
                      LongTextCase{"DownloadFailure",
                                   [](PageHost& host) {
                                     // Inactive with the word listed as failed, so the failure
                                     // message shows within the first tick.
                                     host.on("get_model_download_status",
                                             answer(status(false, progress(unbroken, "pull failed: " + unbroken, 0),
                                                           "[" + json::to_text(json::Value(unbroken)) + "]")));
                                     reach_download(host, unbroken);
                                     // Checked after one tick, within the 2500 ms before the
                                     // hand-off.
                                     ASSERT_TRUE(host.advance(700ms));
                                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tf::test
