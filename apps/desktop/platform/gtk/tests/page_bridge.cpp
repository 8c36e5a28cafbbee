// The page's test bridge: serves the embedded page and script over loopback HTTP under the
// same policy the window sends, and answers the page's calls through the same router the
// window uses, in front of the core's real dispatcher over the environment's home and state
// directory ("page_bridge real") or of a dispatcher the test scripts (for states the real
// one cannot reach quickly). Prints its port, then serves until killed.
#include <httplib.h>
#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_router.hpp"
#include "core_dispatcher.hpp"
#include "main_window.hpp"
#include "vantrel_desktop/context/context.hpp"
#include "vantrel_desktop/engine.hpp"
#include "vantrel_desktop/tasks.hpp"

namespace {

namespace ctx = vantrel_desktop::context;
using vantrel_desktop::gtk::CallOrigin;
using vantrel_desktop::gtk::CommandDispatcher;
using vantrel_desktop::gtk::CommandRouter;
using vantrel_desktop::gtk::Reply;

// A JavaScript string literal of the window's own making is also a JSON string.
std::string json_string(std::string_view text) { return vantrel_desktop::gtk::js_string(text); }

struct Answer {
  bool ok = true;
  std::string payload;  // JSON value, or the error text
  int delay_ms = 0;
};

// Answers each command as the test last scripted it; an unscripted name is unknown.
class ScriptedDispatcher final : public CommandDispatcher {
 public:
  bool dispatch(std::string_view name, std::string_view, const CallOrigin&, Reply reply) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(name);
      const auto found = answers_.find(std::string(name));
      if (found == answers_.end()) return false;
      answer = found->second;
    }
    std::thread([reply, answer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
      if (answer.ok) {
        reply.ok(answer.payload);
      } else {
        reply.fail(answer.payload);
      }
    }).detach();
    return true;
  }

  bool script(const std::string& body) {
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    if (parser.parse(body).get(object)) return false;
    std::map<std::string, Answer> answers;
    for (auto [key, value] : object) {
      Answer answer;
      simdjson::dom::object scripted;
      if (value.get(scripted)) return false;
      bool ok = true;
      if (!scripted["ok"].get(ok)) answer.ok = ok;
      std::string_view text;
      if (!scripted["json"].get(text) || !scripted["error"].get(text)) answer.payload = std::string(text);
      int64_t delay = 0;
      if (!scripted["delay_ms"].get(delay)) answer.delay_ms = static_cast<int>(delay);
      answers[std::string(key)] = answer;
    }
    std::lock_guard lock(mutex_);
    for (auto& [name, answer] : answers) answers_[name] = answer;
    return true;
  }

  std::string calls_json() {
    std::lock_guard lock(mutex_);
    std::string out = "[";
    for (size_t i = 0; i < calls_.size(); ++i) out += (i ? "," : "") + json_string(calls_[i]);
    return out + "]";
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
};

void serve_asset(const httplib::Request& request, httplib::Response& response) {
  const ctx::ServeResult served = ctx::serve(request.path);
  if (!served.asset) {
    response.status = 404;
    return;
  }
  response.set_header("Content-Security-Policy", served.asset->content_security_policy);
  response.set_header("Cache-Control", std::string(served.asset->cache_control));
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(served.asset->body, served.asset->mime);
}

}  // namespace

// The core's objects as the application's setup makes them, the engine's settings beside
// the state directory; no updater.
struct RealCore {
  RealCore()
      : engine(vantrel_desktop::engine::start(
            bus,
            vantrel_desktop::settings::SettingsFile(std::string(std::getenv("VANTREL_STATE_DIR")) +
                                                    "/settings.json"),
            deps)),
        connector(*deps.connection, *deps.keychain, vantrel_desktop::ports::system_sign_in()) {
    dispatcher.attach(vantrel_desktop::commands::Dispatcher(
        vantrel_desktop::commands::Context{bus, engine.handle, &connector, ring, deps.connection,
                                           deps.keychain, deps.sources, deps.clock,
                                           &vantrel_desktop::ports::system_opener(), nullptr, &pool},
        vantrel_desktop::gtk::own_page_origin()));
  }
  vantrel_desktop::state::AppStateBus bus;
  vantrel_desktop::engine::Deps deps = vantrel_desktop::engine::Deps::system();
  vantrel_desktop::engine::Started engine;
  vantrel_desktop::connector::Connector connector;
  vantrel_desktop::logging::ErrorRing ring;
  vantrel_desktop::tasks::BackgroundTasks pool;
  vantrel_desktop::gtk::CoreDispatcher dispatcher;
};

int main(int argc, char** argv) {
  const bool real = argc == 2 && std::string_view(argv[1]) == "real";
  if (real && std::getenv("VANTREL_STATE_DIR") == nullptr) return 2;
  ScriptedDispatcher scripted;
  std::unique_ptr<RealCore> core = real ? std::make_unique<RealCore>() : nullptr;
  CommandDispatcher& dispatcher = real ? static_cast<CommandDispatcher&>(core->dispatcher) : scripted;
  CommandRouter router(dispatcher);
  httplib::Server server;
  server.Get("/", serve_asset);
  server.Get("/index.html", serve_asset);
  server.Get("/main.js", serve_asset);
  // Chromium asks every origin for a favicon; the window's WebKit view does not.
  server.Get("/favicon.ico",
             [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  server.Get("/bridge.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(ctx::bridge_script()), "text/javascript");
  });
  server.Post("/ipc", [&](const httplib::Request& request, httplib::Response& response) {
    simdjson::dom::parser parser;
    simdjson::dom::object call;
    std::string name;
    std::string args = "{}";
    std::string page = request.get_header_value("X-Page-Url");
    if (!parser.parse(request.body).get(call)) {
      std::string_view text;
      if (!call["cmd"].get(text)) name = std::string(text);
      simdjson::dom::element value;
      if (!call["args"].get(value) && value.is_object()) args = simdjson::minify(value);
    }
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::string envelope;
    Reply reply([&](bool ok, std::string payload) {
      std::lock_guard lock(mutex);
      envelope = ok ? "{\"ok\":true,\"json\":" + json_string(payload) + "}"
                    : "{\"ok\":false,\"error\":" + json_string(payload) + "}";
      done = true;
      answered.notify_all();
    });
    // The page the call came from, as the browser reported it: the bridge's own page only.
    const bool own = page.starts_with("http://127.0.0.1:" + std::to_string(request.local_port) + "/");
    router.route(name, args, CallOrigin{"main", page, own}, reply);
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return done; });
    response.set_content(envelope, "application/json");
  });
  server.Post("/test/answers", [&](const httplib::Request& request, httplib::Response& response) {
    response.status = scripted.script(request.body) ? 204 : 400;
  });
  server.Get("/test/calls", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(scripted.calls_json(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
