// The window's page in real WebKitGTK: served from the application's scheme under its
// policy, calling commands through the real bridge, and closed to everything else.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.hpp"
#include "main_window.hpp"
#include "vantrel_desktop/context/context.hpp"

namespace vantrel_desktop::gtk {
namespace {

// Answers like the core would, one command from a worker thread.
class FakeDispatcher final : public CommandDispatcher {
 public:
  bool dispatch(std::string_view name, std::string_view args, const CallOrigin& origin,
                Reply reply) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::string(name));
      origins.push_back(origin);
      last_args = std::string(args);
    }
    if (name == "connection_status") {
      reply.ok(
          R"({"connected":false,"org_id":null,"credential_present":false,"expired":false,"sync":"paused","update":{"status":"idle"}})");
    } else if (name == "detect_sources") {
      reply.ok(
          R"([{"source":"claude","supported":true,"location":"~/.claude/projects","file_count":3},{"source":"<b>codex</b>","supported":true,"location":"~/.codex/sessions","file_count":0}])");
    } else if (name == "start_login") {
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply.fail("a sign-in is already in progress");
        reply.ok("\"late second answer\"");
      }).detach();
    } else if (name == "bad_answer") {
      reply.ok("{not json");
    } else {
      return false;
    }
    return true;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<CallOrigin> origins;
  std::string last_args;
};

bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs an async function body in the page and returns its result as JSON (or "ERROR: ...").
std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->json = std::string("ERROR: ") + error->message;
          g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          out->json = json == nullptr ? "undefined" : json;
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &out);
  EXPECT_TRUE(spin_until([&] { return out.done; })) << body;
  return out.json;
}

std::string decode_json_string(const std::string& json) {
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_value_new_from_json(context, json.c_str());
  char* text = value != nullptr && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string out = text != nullptr ? text : "not a string: " + json;
  g_free(text);
  if (value != nullptr) g_object_unref(value);
  g_object_unref(context);
  return out;
}

// Records what the page reports as going wrong: policy violations, uncaught errors and
// console errors. Added before the reload, so it sees the page from its first line.
constexpr const char* kRecorder = R"js(
  window.__problems = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__problems.push("csp " + e.violatedDirective + " " + e.blockedURI));
  window.addEventListener("error", (e) => window.__problems.push("error " + e.message));
  window.addEventListener("unhandledrejection", (e) => window.__problems.push("rejection " + String(e.reason)));
  const original = console.error;
  console.error = (...args) => { window.__problems.push("console " + args.join(" ")); original.apply(console, args); };
)js";

class WebKitSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<MainWindow>(dispatcher_, hooks());
    ASSERT_EQ(window_->web_view(), nullptr) << "no view before the window is first shown";
    window_->show_and_focus();
    WebKitWebView* view = window_->web_view();
    ASSERT_NE(view, nullptr);
    WebKitUserScript* recorder =
        webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), recorder);
    webkit_user_script_unref(recorder);
    webkit_web_view_load_uri(view, std::string(context::kStartUrl).c_str());
    ASSERT_TRUE(spin_until([&] { return text_of("status") == "\"Not connected\""; }))
        << text_of("status") << " " << problems();
  }

  ShellHooks hooks() {
    ShellHooks h;
    h.open_url = [this](const std::string& url) { opened_.push_back(url); };
    return h;
  }

  std::string text_of(const std::string& id) {
    return run_js(window_->web_view(),
                  "const e = document.getElementById('" + id + "'); return e ? e.textContent : null;");
  }

  std::string problems() { return run_js(window_->web_view(), "return window.__problems;"); }

  FakeDispatcher dispatcher_;
  std::unique_ptr<MainWindow> window_;
  std::vector<std::string> opened_;
};

TEST_F(WebKitSmokeTest, PageRunsUnderItsPolicyWithoutAnyError) {
  WebKitWebView* view = window_->web_view();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), context::kStartUrl);
  // The style element applies (its nonce is in the policy) and the script ran (it drew
  // the sources, the outside name as text).
  EXPECT_EQ(run_js(view, "return getComputedStyle(document.body).paddingTop;"), "\"20px\"");
  EXPECT_EQ(run_js(view, "return document.querySelectorAll('#sources .row').length;"), "2");
  EXPECT_EQ(run_js(view, "return document.querySelector('#sources .row:nth-child(2) .src-name').innerHTML;"),
            "\"&lt;b&gt;codex&lt;/b&gt;\"");
  EXPECT_EQ(problems(), "[]");
  EXPECT_EQ(dispatcher_.origins.at(0).window_label, "main");
  EXPECT_TRUE(dispatcher_.origins.at(0).own_page);

  // The policy is in force: an inline script the page did not ship does not run.
  run_js(view,
         "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
         "document.body.append(s); await new Promise((r) => setTimeout(r, 100)); return true;");
  EXPECT_EQ(run_js(view, "return window.__inline === undefined;"), "true");
  EXPECT_NE(problems().find("csp script-src"), std::string::npos) << problems();
}

TEST_F(WebKitSmokeTest, CommandsAnswerThroughTheBridge) {
  WebKitWebView* view = window_->web_view();
  // The outcome as the page sees it, serialised in the page (key order kept).
  auto call = [&](const std::string& js) {
    return decode_json_string(
        run_js(view, "try { return JSON.stringify({value: await window.__VANTREL__.invoke(" + js +
                         ")}); } catch (e) { return JSON.stringify({rejected: e, type: typeof e}); }"));
  };
  EXPECT_EQ(
      call("'connection_status'"),
      R"({"value":{"connected":false,"org_id":null,"credential_present":false,"expired":false,"sync":"paused","update":{"status":"idle"}}})");
  // Answered from another thread, once: the second answer is dropped.
  EXPECT_EQ(call("'start_login'"), R"({"rejected":"a sign-in is already in progress","type":"string"})");
  EXPECT_EQ(call("'Connection_status'"),
            R"({"rejected":"command Connection_status not found","type":"string"})");
  EXPECT_EQ(call("'bad_answer'"), R"({"rejected":"invalid answer from the native side","type":"string"})");
  EXPECT_EQ(call("'plugin:event|listen', {event: 'desktop-update-status'}").rfind("{\"value\":", 0), 0u);
  EXPECT_EQ(
      call("'plugin:opener|open_path', {path: '/etc/passwd'}"),
      R"({"rejected":"plugin:opener|open_path not allowed by the window's capability","type":"string"})");
  EXPECT_EQ(call("'plugin:updater|check'"),
            R"({"rejected":"plugin:updater|check not allowed by the window's capability","type":"string"})");
  EXPECT_EQ(call("'detect_sources', {x: 1}").rfind("{\"value\":[", 0), 0u);
  EXPECT_EQ(dispatcher_.last_args, R"({"x":1})");
}

TEST_F(WebKitSmokeTest, UpdateStatusEventsReachThePage) {
  window_->emit("desktop-update-status", R"({"status":"installing","version":"0.2.0\"</script>"})");
  ASSERT_TRUE(spin_until([&] { return text_of("update") == R"("Installing 0.2.0\"</script>…")"; }))
      << text_of("update");
  EXPECT_EQ(run_js(window_->web_view(), "return document.getElementById('update').disabled;"), "true");
  window_->emit("desktop-update-status", R"({"status":"upToDate","version":"0.1.25"})");
  ASSERT_TRUE(spin_until([&] { return text_of("update") == "\"Update to latest\""; }));
  EXPECT_EQ(problems(), "[]");
}

TEST_F(WebKitSmokeTest, NoOtherOriginGetsIntoTheView) {
  WebKitWebView* view = window_->web_view();
  const size_t calls_before = dispatcher_.snapshot().size();
  // A page of another origin, loaded straight into the view: refused before it commits.
  webkit_web_view_load_html(
      view, "<script>window.webkit.messageHandlers.vantrel.postMessage({cmd:'disconnect'})</script>",
      "http://127.0.0.1:9/");
  webkit_web_view_load_uri(view, "https://example.invalid/");
  webkit_web_view_load_uri(view, "vantrel://other/index.html");
  // A link the user follows to the dashboard goes to the opener; the view stays put.
  run_js(view, "const a = document.createElement('a'); a.href = 'https://app." + std::string("vantrel.dev") +
                   "/x'; document.body.append(a); a.click(); return true;");
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), context::kStartUrl);
  EXPECT_EQ(text_of("status"), "\"Not connected\"");
  for (const std::string& call : dispatcher_.snapshot()) EXPECT_NE(call, "disconnect");
  EXPECT_GE(dispatcher_.snapshot().size(), calls_before);
}

// Closing hides the window and releases its view: the page's timer, its calls and the
// events for it all stop. Shown again, the window has a new view whose page refreshes at
// once; an answer owed to the released page is dropped.
TEST_F(WebKitSmokeTest, ClosingReleasesThePageAndShowingLoadsItAgain) {
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->window())); }));
  // start_login answers from another thread 50 ms after the call, by then to no page.
  run_js(window_->web_view(), "window.__VANTREL__.invoke('start_login').catch(() => {}); return true;");
  gtk_window_close(window_->window());
  ASSERT_TRUE(spin_until([&] { return !window_->visible(); }));
  EXPECT_EQ(window_->web_view(), nullptr);
  window_->emit("desktop-update-status", R"({"status":"checking"})");
  const size_t calls_hidden = dispatcher_.snapshot().size();
  // Longer than the page's 4 s refresh: nothing calls while the window is hidden.
  spin_until([] { return false; }, std::chrono::milliseconds(4500));
  EXPECT_EQ(dispatcher_.snapshot().size(), calls_hidden);

  window_->show_and_focus();
  ASSERT_NE(window_->web_view(), nullptr);
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->window())); }));
  ASSERT_TRUE(spin_until([&] { return text_of("status") == "\"Not connected\""; }, std::chrono::seconds(5)));
  const auto calls = dispatcher_.snapshot();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_hidden),
                                     calls.begin() + static_cast<std::ptrdiff_t>(calls_hidden) + 2),
            (std::vector<std::string>{"connection_status", "detect_sources"}));
  EXPECT_EQ(text_of("update"), "\"Update to latest\"");
}

TEST(OwnPageTest, OnlyTheApplicationsSchemeAndHost) {
  EXPECT_TRUE(is_own_page("vantrel://app/index.html"));
  EXPECT_TRUE(is_own_page("vantrel://app/"));
  for (const char* url : {"vantrel://other/index.html", "vantrel://app:1/index.html", "http://app/index.html",
                          "vantrel://user@app/", "about:blank", "", "file:///index.html"}) {
    EXPECT_FALSE(is_own_page(url)) << url;
  }
}

TEST(JsStringTest, QuotesEverythingThatCouldEndTheLiteral) {
  EXPECT_EQ(js_string("a\"b\\c\n\x01</script>\u2028"), "\"a\\\"b\\\\c\\u000a\\u0001</script>\\u2028\"");
}

}  // namespace
}  // namespace vantrel_desktop::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!vantrel_desktop::gtk::main_loop::init(&argc, &argv)) {
    std::fprintf(stderr, "webkit smoke test: no display (run it in the GUI session)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
