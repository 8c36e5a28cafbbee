// The real executable in a real X session: its tray item read and clicked over D-Bus as a
// tray host would, its window watched as the window manager sees it.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vantrel_test/ingest_server.hpp"
#include "vantrel_test/samples.hpp"
#include "vantrel_test/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) would otherwise reach the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel_test::ScriptedReply;
using TestServer = vantrel_test::IngestServer;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// With `stderr_path`, the child's standard error goes to that file.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
            const fs::path& stderr_path = {}) {
  // `extra_env` replaces the test's own values: the first of two entries would win.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& extra : extra_env) replaced = replaced || extra.starts_with(key);
    if (!replaced) env_strings.push_back(entry);
  }
  for (const std::string& e : extra_env) env_strings.push_back(e);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Exit status once the process ended, or -1 while it runs.
int poll_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The names of `pid`'s descendants that are WebKit's processes (web, network), from /proc.
std::vector<std::string> webkit_processes(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t self = std::stoi(name);
    children[parent].push_back(self);
    names[self] = line.substr(open + 1, close - open - 1);
  }
  std::vector<std::string> out;
  std::vector<pid_t> todo = children[pid];
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (names[p].starts_with("WebKit")) out.push_back(names[p]);
    for (const pid_t c : children[p]) todo.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a fixed command line of the test's own through the shell; returns its trimmed output.
std::string run(const std::string& command_line) {
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"/bin/sh", "-c", command_line.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                    &out, nullptr, &status, nullptr)) {
    return "";
  }
  std::string text = out == nullptr ? "" : out;
  g_free(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The colour (#RRGGBB) of one pixel of a PNG.
std::string pixel(const std::string& png, int x, int y) {
  return run("convert-im6.q16 " + png + " -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
             " -depth 8 txt:- | grep -o '#[0-9A-F]\\{6\\}'");
}

std::string visible_window() { return run("xdotool search --onlyvisible --name '^Vantrel Desktop$'"); }
std::string active_window() { return run("xdotool getactivewindow"); }

// Waits until the window manager has handled what it was asked before the call (a map, a
// resize): asked for the frame extents of a window of the test's own, it sets them on that
// window after what came before it. False when no answer came within `limit`.
bool window_manager_caught_up(std::chrono::milliseconds limit = 10s) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, PropertyChangeMask);
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = probe;
  request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &request);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  while (!answered) {
    while (!answered && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      answered = event.type == PropertyNotify && event.xproperty.atom == extents;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (answered || left <= 0ms) break;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(left.count()) + 1);
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
  return answered;
}

// The page's accent colour, which "Connect…" is drawn in.
constexpr const char* kAccent = "#4F46E5";

// Shoots `window` into `png` until the page shows its first answers: the three sources of
// the first refresh put "Connect…" at (40, 300). False when it did not within 30 s.
bool shows_first_answers(const std::string& window, const std::string& png) {
  return wait_for(
      [&] {
        run("import -window " + window + " " + png);
        return pixel(png, 40, 300) == kAccent;
      },
      30s);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window's inner (client) area on the screen, as xwininfo reports it ("root": the screen).
Geometry geometry_of(const std::string& window) {
  const std::string info = run("xwininfo " + (window == "root" ? std::string("-root") : "-id " + window));
  auto field = [&](const std::string& name) {
    const size_t at = info.find(name + ":");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size() + 1);
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// The window "main" as the window manager shows it: 460 x 620 inside, on the screen and
// centred on it (give or take its frame), with equal minimum and maximum size hints, no
// resize offered, and a resize request left without effect.
void expect_fixed_and_centred(const std::string& window) {
  const Geometry screen = geometry_of("root");
  const Geometry shown = geometry_of(window);
  EXPECT_EQ(shown.width, 460);
  EXPECT_EQ(shown.height, 620);
  EXPECT_GE(shown.x, 0);
  EXPECT_GE(shown.y, 0);
  EXPECT_LE(shown.x + shown.width, screen.width);
  EXPECT_LE(shown.y + shown.height, screen.height);
  EXPECT_LE(std::abs(shown.x + shown.width / 2 - screen.width / 2), 32) << shown.x;
  EXPECT_LE(std::abs(shown.y + shown.height / 2 - screen.height / 2), 32) << shown.y;
  const std::string hints = run("xprop -id " + window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 460 by 620"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 460 by 620"), std::string::npos) << hints;
  const std::string actions = run("xprop -id " + window + " _NET_WM_ALLOWED_ACTIONS");
  EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
  run("xdotool windowsize " + window + " 800 700");
  ASSERT_TRUE(window_manager_caught_up()) << "no answer from the window manager";
  const Geometry after = geometry_of(window);
  EXPECT_EQ(after.width, 460);
  EXPECT_EQ(after.height, 620);
}

// The contrast ratio of two sRGB colours (1 to 21), from their relative luminance.
double contrast_ratio(const guchar* a, const guchar* b) {
  auto luminance = [](const guchar* rgb) {
    double sum = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
      const double c = rgb[i] / 255.0;
      sum += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string hex_colour(const guchar* rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
  return text;
}

// What a focus ring changed between two shots of a window: the colour most of the changed
// pixels took, the colour they had, and how many changed.
struct Ring {
  size_t pixels = 0;
  std::string colour;
  std::string behind;
  double contrast = 0;
};

Ring ring_between(const std::string& before_png, const std::string& after_png) {
  Ring ring;
  GdkPixbuf* before = gdk_pixbuf_new_from_file(before_png.c_str(), nullptr);
  GdkPixbuf* after = gdk_pixbuf_new_from_file(after_png.c_str(), nullptr);
  if (before != nullptr && after != nullptr && gdk_pixbuf_get_width(before) == gdk_pixbuf_get_width(after) &&
      gdk_pixbuf_get_height(before) == gdk_pixbuf_get_height(after)) {
    std::map<std::pair<guint32, guint32>, size_t> changes;  // (after, before) colour -> pixels
    for (int y = 0; y < gdk_pixbuf_get_height(after); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(after); ++x) {
        auto at = [&](GdkPixbuf* shot) {
          return gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                 x * gdk_pixbuf_get_n_channels(shot);
        };
        const guchar* was = at(before);
        const guchar* is = at(after);
        if (std::equal(was, was + 3, is)) continue;
        ++ring.pixels;
        ++changes[{(is[0] << 16) | (is[1] << 8) | is[2], (was[0] << 16) | (was[1] << 8) | was[2]}];
      }
    }
    const auto most = std::max_element(changes.begin(), changes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most != changes.end()) {
      const auto rgb = [](guint32 c) {
        return std::array<guchar, 3>{guchar(c >> 16), guchar(c >> 8), guchar(c)};
      };
      const auto colour = rgb(most->first.first);
      const auto behind = rgb(most->first.second);
      ring.colour = hex_colour(colour.data());
      ring.behind = hex_colour(behind.data());
      ring.contrast = contrast_ratio(colour.data(), behind.data());
    }
  }
  if (before != nullptr) g_object_unref(before);
  if (after != nullptr) g_object_unref(after);
  return ring;
}

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;         // "separator" or empty
  std::string toggle_type;  // "checkmark" for the check item
  int toggle_state = -1;
  bool enabled = true;
};

class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    start_watcher();
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
  }

  void TearDown() override {
    if (app_ > 0 && poll_exit(app_) < 0) {
      kill(app_, SIGKILL);
      waitpid(app_, nullptr, 0);
    }
    if (watcher_ > 0) {
      kill(watcher_, SIGTERM);
      waitpid(watcher_, nullptr, 0);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  void start_app(const std::vector<std::string>& extra_env = {}) {
    launch_app(extra_env);
    ASSERT_TRUE(wait_for([&] { return !registered_items().empty() || poll_exit(app_) >= 0; }));
    ASSERT_EQ(registered_items().size(), 1u) << "the tray item registers with the watcher";
    const std::string item = registered_items()[0];
    const size_t slash = item.find('/');
    item_bus_ = item.substr(0, slash);
    item_path_ = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  }

  void launch_app(const std::vector<std::string>& extra_env = {}, const fs::path& stderr_path = {}) {
    app_ = spawn({VANTREL_DESKTOP_EXE}, app_env(extra_env), stderr_path);
    ASSERT_GT(app_, 0);
  }

  // A directory anybody may write to and nobody may use as a private place, nor make one in.
  fs::path open_to_all() const {
    const fs::path open = home_ / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
    return open;
  }

  void start_watcher(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {VANTREL_SNI_WATCHER};
    argv.insert(argv.end(), args.begin(), args.end());
    watcher_ = spawn(argv);
    ASSERT_GT(watcher_, 0);
    ASSERT_TRUE(wait_for([&] { return name_has_owner("org.kde.StatusNotifierWatcher"); }));
  }
  void stop_watcher() {
    kill(watcher_, SIGTERM);
    waitpid(watcher_, nullptr, 0);
    watcher_ = -1;
    ASSERT_TRUE(wait_for([&] { return !name_has_owner("org.kde.StatusNotifierWatcher"); }));
  }

  bool name_has_owner(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  GVariant* property(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& name) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", iface.c_str(), name.c_str()),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::string string_property(const std::string& name) {
    GVariant* value = property(item_bus_, item_path_, "org.kde.StatusNotifierItem", name);
    if (value == nullptr) return "<none>";
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
  }

  std::vector<std::string> registered_items() {
    std::vector<std::string> items;
    GVariant* value = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (value == nullptr) return items;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
    g_variant_unref(value);
    return items;
  }

  std::string menu_path() {
    GVariant* value = property(item_bus_, item_path_, "org.kde.StatusNotifierItem", "Menu");
    if (value == nullptr) return "";
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return path;
  }

  std::vector<MenuEntry> layout() {
    std::vector<MenuEntry> entries;
    const char* no_properties[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_bus_.c_str(), menu_path().c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
      if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
      if (g_variant_lookup(props, "toggle-type", "&s", &text)) entry.toggle_type = text;
      gint32 state = -1;
      if (g_variant_lookup(props, "toggle-state", "i", &state)) entry.toggle_state = state;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      entries.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  void click(const std::string& label) {
    for (const MenuEntry& entry : layout()) {
      if (entry.label != label) continue;
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, item_bus_.c_str(), menu_path().c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      return;
    }
    ADD_FAILURE() << "no menu row " << label;
  }

  // The text of the first row whose label starts with `prefix`, once one does.
  std::string row_text(const std::string& prefix) {
    for (const MenuEntry& entry : layout()) {
      if (entry.label.starts_with(prefix)) return entry.label;
    }
    return "";
  }
  bool row_shows(const std::string& label, std::chrono::milliseconds limit = 20s) {
    return wait_for(
        [&] {
          for (const MenuEntry& entry : layout()) {
            if (entry.label == label) return true;
          }
          return false;
        },
        limit);
  }

  // A saved connection to `ingest_url`, the env credential and a Claude Code transcript
  // in the home.
  std::vector<std::string> connected_to(const std::string& ingest_url) {
    write_file(home_ / "state" / "connection.json",
               R"({"org_id":"org-1","collector_id":"collector-1","convex_url":"https://site.example.test",)"
               R"("ingest_url":")" +
                   ingest_url + R"(","expires_at":4102444800000})");
    write_file(home_ / ".claude/projects/-src-app/session.jsonl",
               read_file(vantrel_test::sample_path("claude_main_session_v2.0.55.jsonl").string()));
    return {"VANTREL_COLLECTOR_SECRET=secret-1"};
  }
  // The application's log lines so far.
  std::string app_log() const {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "data", ec)) {
      if (entry.path().parent_path().filename() == "logs") out += read_file(entry.path());
    }
    return out;
  }
  // The first of the application's log lines that holds `text`, or nothing yet.
  std::string app_log_line(const std::string& text) const {
    std::istringstream lines(app_log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  fs::path settings_file() const { return home_ / "data" / VANTREL_APP_IDENTIFIER / "settings.json"; }

  int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int code = -1;
    wait_for([&] { return (code = poll_exit(pid)) >= 0; }, limit);
    return code;
  }

  std::vector<std::string> app_env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {
        "HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
        "VANTREL_STATE_DIR=" + (home_ / "state").string()};
    // An entry of `extra` replaces the fixture's own of the same name.
    std::erase_if(env, [&](const std::string& entry) {
      const std::string key = entry.substr(0, entry.find('=') + 1);
      return std::any_of(extra.begin(), extra.end(),
                         [&](const std::string& e) { return e.starts_with(key); });
    });
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Saves the window as an artifact once the page shows its first answers: the page's
  // background `colour` (#RRGGBB) shows at a point of the page's padding.
  void screenshot(const std::string& window, const std::string& name, const std::string& colour) {
    fs::create_directories(VANTREL_ARTIFACTS_DIR);
    const std::string out = std::string(VANTREL_ARTIFACTS_DIR) + "/" + name;
    ASSERT_TRUE(shows_first_answers(window, out)) << name << " never showed the page's first answers";
    EXPECT_EQ(pixel(out, 300, 8), colour) << name << ": the page's background";
  }

  // Tab brings "Connect…", the first control, into focus; a focus indicator needs 3:1
  // against what is behind it. Saves the window as `unfocused`, then focused as `name`.
  void expect_visible_focus_ring(const std::string& window, const std::string& unfocused,
                                 const std::string& name) {
    const std::string before = std::string(VANTREL_ARTIFACTS_DIR) + "/" + unfocused;
    const std::string after = std::string(VANTREL_ARTIFACTS_DIR) + "/" + name;
    ASSERT_TRUE(wait_for([&] { return active_window() == window; }, 5s)) << "the keys go to the window";
    // Settled first, so that what changes next is the ring: the page loaded (the log says
    // when), its first answers drawn (the caller's screenshot waited for them), and two
    // shots in a row the same.
    ASSERT_TRUE(wait_for([&] { return !app_log_line("page loaded").empty(); })) << app_log();
    Ring settling;
    ASSERT_TRUE(wait_for(
        [&] {
          run("import -window " + window + " " + before);
          run("import -window " + window + " " + after);
          settling = ring_between(before, after);
          return settling.pixels == 0;
        },
        30s))
        << unfocused << " kept changing: " << settling.pixels << " pixels between two shots";
    run("xdotool key --clearmodifiers Tab");
    Ring ring;
    // A ring around the button is some 2,000 pixels.
    const bool drawn = wait_for(
        [&] {
          run("import -window " + window + " " + after);
          ring = ring_between(before, after);
          return ring.pixels > 1000;
        },
        10s);
    ASSERT_TRUE(drawn) << "no focus ring: " << ring.pixels << " pixels changed";
    EXPECT_GE(ring.contrast, 3.0) << name << ": the ring is " << ring.colour << " on " << ring.behind;
  }

  GDBusConnection* bus_ = nullptr;
  pid_t watcher_ = -1;
  pid_t app_ = -1;
  const vantrel_test::TempDir dir_{"vantrel-session"};
  const fs::path home_ = dir_.path();
  std::string item_bus_;
  std::string item_path_;
};

// The item's fixed properties as a tray host reads them, in GVariant's text form.
TEST_F(DesktopSession, TrayItemProperties) {
  start_app();
  EXPECT_EQ(item_bus_, "org.kde.StatusNotifierItem-" + std::to_string(app_) + "-1");
  EXPECT_EQ(item_path_, "/StatusNotifierItem");
  struct Property {
    const char* name;
    const char* type;
    const char* value;
  };
  const Property expected[] = {
      {"Id", "s", "'vantrel-tray'"},
      {"Title", "s", "'Vantrel Desktop'"},
      {"Category", "s", "'ApplicationStatus'"},
      {"Status", "s", "'Active'"},
      // The tooltip: icon name, no pixmaps, the title, no description.
      {"ToolTip", "(sa(iiay)ss)", "('vantrel-tray-symbolic', [], 'Vantrel Desktop', '')"},
      // A primary click opens the menu.
      {"ItemIsMenu", "b", "true"},
  };
  for (const Property& p : expected) {
    SCOPED_TRACE(p.name);
    GVariant* value = property(item_bus_, item_path_, "org.kde.StatusNotifierItem", p.name);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(g_variant_get_type_string(value), p.type);
    gchar* text = g_variant_print(value, FALSE);
    EXPECT_STREQ(text, p.value);
    g_free(text);
    g_variant_unref(value);
  }
}

// The symbolic icon, in a directory only this user may enter, found by name there as a
// GTK host finds it, and drawn in the colour the host asks for.
TEST_F(DesktopSession, TrayIconIsFoundByNameInAPrivateDirectory) {
  start_app();
  EXPECT_EQ(string_property("IconName"), "vantrel-tray-symbolic");
  const std::string theme_path = string_property("IconThemePath");
  ASSERT_TRUE(theme_path.starts_with((home_ / "runtime").string())) << theme_path;
  EXPECT_EQ(fs::status(theme_path).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string svg = read_file(theme_path + "/vantrel-tray-symbolic.svg");
  EXPECT_NE(svg.find("class=\"ColorScheme-Text\""), std::string::npos);
  EXPECT_NE(svg.find("fill:currentColor"), std::string::npos);
  EXPECT_NE(svg.find(".ColorScheme-Text { color:"), std::string::npos);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* search[] = {theme_path.c_str()};
  gtk_icon_theme_set_search_path(theme, search, 1);
  GtkIconInfo* info =
      gtk_icon_theme_lookup_icon(theme, "vantrel-tray-symbolic", 22, GTK_ICON_LOOKUP_FORCE_SIZE);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(gtk_icon_info_get_filename(info)), theme_path + "/vantrel-tray-symbolic.svg");
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
  const GdkRGBA white{1, 1, 1, 1};
  GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &white, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(drawn, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), 22);
  const guchar* centre = gdk_pixbuf_get_pixels(drawn) + 11 * gdk_pixbuf_get_rowstride(drawn) +
                         11 * gdk_pixbuf_get_n_channels(drawn);
  EXPECT_EQ(centre[0], 255);
  EXPECT_EQ(centre[1], 255);
  EXPECT_EQ(centre[2], 255);
  EXPECT_EQ(centre[3], 255) << "the dot at the centre, drawn in the host's colour";
  g_object_unref(drawn);
  g_object_unref(info);
  g_object_unref(theme);
}

// Where neither the runtime directory nor the temporary one can hold a private directory
// for the icon (both open to all here), the user's cache directory does.
TEST_F(DesktopSession, TrayIconFallsBackToTheCacheDirectory) {
  const fs::path open = open_to_all();
  const fs::path cache = home_ / "cache";
  start_app(
      {"XDG_RUNTIME_DIR=" + open.string(), "TMPDIR=" + open.string(), "XDG_CACHE_HOME=" + cache.string()});
  const std::string theme_path = string_property("IconThemePath");
  ASSERT_TRUE(theme_path.starts_with((cache / "vantrel-desktop-").string())) << theme_path;
  EXPECT_EQ(fs::status(theme_path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(theme_path + "/vantrel-tray-symbolic.svg"));
  EXPECT_TRUE(fs::is_empty(open)) << "nothing is made where others can write";
}

// With no private place for it anywhere, the start fails as a failed setup does: one line
// on standard error naming each place tried, exit status 101, and the process ends.
TEST_F(DesktopSession, WithoutAPrivatePlaceForTheIconTheStartFails) {
  const fs::path open = open_to_all();
  const fs::path errors = home_ / "stderr.txt";
  launch_app({"XDG_RUNTIME_DIR=" + open.string(), "TMPDIR=" + open.string(),
              "XDG_CACHE_HOME=" + (open / "cache").string(), "XDG_DATA_HOME=" + (open / "data").string()},
             errors);
  EXPECT_EQ(wait_exit(app_, 20s), 101) << read_file(errors);
  const std::string text = read_file(errors);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.starts_with("vantrel-desktop: setup failed: create tray icon directory: ")) << text;
  for (const fs::path& tried : {open, open / "cache", open / "data" / VANTREL_APP_IDENTIFIER}) {
    EXPECT_NE(text.find(tried.string() + ": "), std::string::npos) << tried << " in " << text;
  }
  EXPECT_NE(text.find("chmod o-w " + open.string()), std::string::npos) << text;
  EXPECT_TRUE(registered_items().empty());
}

// The template image as the pixmap fallback: one 256 x 256 ARGB32 image in network byte
// order, pixel for pixel the compiled-in PNG.
TEST_F(DesktopSession, TrayPixmapIsTheTemplateImage) {
  start_app();
  GVariant* pixmaps = property(item_bus_, item_path_, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  g_variant_unref(pixmaps);
  EXPECT_EQ(width, 256);
  EXPECT_EQ(height, 256);
  gsize size = 0;
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
  GdkPixbuf* png = gdk_pixbuf_new_from_file(VANTREL_TRAY_PNG, nullptr);
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  ASSERT_EQ(size, 256u * 256u * 4u);
  size_t differing = 0;
  size_t opaque = 0;
  // A host that draws the pixmap as it is: its opaque pixels must stand out from a black
  // panel and from a white one alike.
  const guchar black[] = {0, 0, 0};
  const guchar white[] = {255, 255, 255};
  size_t faint = 0;
  for (int y = 0; y < 256; ++y) {
    const guchar* row = gdk_pixbuf_get_pixels(png) + y * gdk_pixbuf_get_rowstride(png);
    for (int x = 0; x < 256; ++x) {
      const guchar* rgba = row + x * 4;
      const guint8* out = argb + (static_cast<size_t>(y) * 256 + x) * 4;
      if (out[0] != rgba[3] || out[1] != rgba[0] || out[2] != rgba[1] || out[3] != rgba[2]) ++differing;
      if (out[0] != 255) continue;
      ++opaque;
      if (std::min(contrast_ratio(out + 1, black), contrast_ratio(out + 1, white)) < 3.0) ++faint;
    }
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(opaque, 0u);
  EXPECT_EQ(faint, 0u) << "opaque pixels under 3:1 on a black or a white panel";
  g_object_unref(png);
  g_variant_unref(bytes);
}

struct Row {
  const char* label;
  const char* type;
};
// The menu as the first refresh leaves it: an empty home, syncing off, no autostart entry.
constexpr Row kFirstMenu[] = {
    {"○ Not connected", ""},
    {"", "separator"},
    {"Claude Code · 0 files", ""},
    {"Codex · 0 files", ""},
    {"", "separator"},
    {"Open Vantrel…", ""},
    {"Reconnect…", ""},
    {"Sync now", ""},
    {"Start syncing", ""},
    {"", "separator"},
    {"Start at login", ""},
    {"Open dashboard", ""},
    {"Open logs", ""},
    {"Update to latest", ""},
    {"", "separator"},
    {"Quit Vantrel Desktop", ""},
};

TEST_F(DesktopSession, TrayMenuAfterTheFirstRefresh) {
  start_app();
  ASSERT_TRUE(row_shows("Claude Code · 0 files"));
  ASSERT_TRUE(wait_for([&] { return layout()[10].toggle_state == 0; }));
  const std::vector<MenuEntry> rows = layout();
  ASSERT_EQ(rows.size(), std::size(kFirstMenu));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].type, kFirstMenu[i].type) << i;
    if (rows[i].type.empty()) {
      EXPECT_EQ(rows[i].label, kFirstMenu[i].label) << i;
    }
    EXPECT_TRUE(rows[i].enabled) << i;
    EXPECT_EQ(rows[i].toggle_type, i == 10 ? "checkmark" : "") << i;
  }
}

// First run: the window is mapped at start, and has the focus. Closing hides it; the
// tray's menu opens it again, and quits.
TEST_F(DesktopSession, FirstRunWindowClosesToTheTrayWhoseMenuOpensAndQuits) {
  start_app();
  const std::string theme_path = string_property("IconThemePath");
  ASSERT_TRUE(fs::exists(theme_path)) << theme_path;
  ASSERT_TRUE(wait_for([] { return !visible_window().empty(); }));
  const std::string window = visible_window();
  EXPECT_TRUE(wait_for([&] { return active_window() == window; }, 5s));
  EXPECT_EQ(run("xwininfo -id " + window + " | grep -E 'Width|Height' | tr -s ' ' | tr '\\n' ' '"),
            " Width: 460  Height: 620");
  screenshot(window, "window-light.png", "#FFFFFF");
  expect_visible_focus_ring(window, "window-light.png", "window-light-focus.png");

  // Closing hides the window; the process and the tray item stay.
  run("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(wait_for([] { return visible_window().empty(); }));
  // The menu is served on the main loop: its answer shows the loop ran on after the close.
  EXPECT_EQ(layout().size(), std::size(kFirstMenu));
  EXPECT_EQ(poll_exit(app_), -1);

  click("Open Vantrel…");
  ASSERT_TRUE(wait_for([] { return !visible_window().empty(); }));

  click("Quit Vantrel Desktop");
  int code = -1;
  ASSERT_TRUE(wait_for([&] { return (code = poll_exit(app_)) >= 0; }, 10s));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(theme_path)) << "the icon directory goes with the process";
}

TEST_F(DesktopSession, FirstRunWindowIsFixedAndCentred) {
  start_app();
  ASSERT_TRUE(wait_for([] { return !visible_window().empty(); }));
  // After the page has loaded into the shown window too: once it shows its first answers.
  const std::string window = visible_window();
  ASSERT_TRUE(shows_first_answers(window, (home_ / "shot.png").string()));
  expect_fixed_and_centred(window);
}

TEST_F(DesktopSession, HiddenStartWindowIsFixedAndCentred) {
  TestServer ingest;
  start_app(connected_to(ingest.url()));
  ASSERT_TRUE(row_shows("○ Connected · paused"));
  ASSERT_TRUE(window_manager_caught_up()) << "no answer from the window manager";
  ASSERT_EQ(visible_window(), "");
  click("Open Vantrel…");
  ASSERT_TRUE(wait_for([] { return !visible_window().empty(); }));
  const std::string window = visible_window();
  // Once the page, loaded on the show, has drawn its first answers.
  ASSERT_TRUE(shows_first_answers(window, (home_ / "shot.png").string()));
  expect_fixed_and_centred(window);

  // Hidden again, then shown by a second launch: the same.
  run("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(wait_for([] { return visible_window().empty(); }));
  const pid_t second = spawn({VANTREL_DESKTOP_EXE}, app_env({"VANTREL_COLLECTOR_SECRET=secret-1"}));
  EXPECT_EQ(wait_exit(second, 5s), 0);
  ASSERT_TRUE(wait_for([] { return !visible_window().empty(); }));
  ASSERT_TRUE(shows_first_answers(visible_window(), (home_ / "shot.png").string()));
  expect_fixed_and_centred(visible_window());
}

// While the window is hidden there is no page, so nothing polls, and no web engine: none of
// WebKit's processes runs, from the start and again after each close. Every show loads the
// page anew, which shows its first answers at once.
TEST_F(DesktopSession, HiddenWindowRunsNoWebEngineAndEachShowLoadsThePage) {
  TestServer ingest;
  start_app(connected_to(ingest.url()));
  ASSERT_TRUE(row_shows("○ Connected · paused"));
  ASSERT_TRUE(window_manager_caught_up()) << "no answer from the window manager";
  ASSERT_EQ(visible_window(), "");
  EXPECT_EQ(webkit_processes(app_), std::vector<std::string>{});
  EXPECT_EQ(app_log_line("page loaded"), "") << "no page in the hidden window";

  for (const char* how : {"the tray", "a second launch"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "the tray") {
      click("Open Vantrel…");
    } else {
      const pid_t second = spawn({VANTREL_DESKTOP_EXE}, app_env({"VANTREL_COLLECTOR_SECRET=secret-1"}));
      EXPECT_EQ(wait_exit(second, 5s), 0);
    }
    ASSERT_TRUE(wait_for([] { return !visible_window().empty(); }));
    const std::string window = visible_window();
    ASSERT_TRUE(shows_first_answers(window, (home_ / "shot.png").string()));
    EXPECT_FALSE(webkit_processes(app_).empty());

    run("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(wait_for([] { return visible_window().empty(); }));
    EXPECT_TRUE(wait_for([&] { return webkit_processes(app_).empty(); }))
        << "still running: " << webkit_processes(app_).size();
  }
  EXPECT_EQ(poll_exit(app_), -1);
}

TEST_F(DesktopSession, RegistersWhenAWatcherStartsAndAgainAfterItRestarts) {
  stop_watcher();
  launch_app();
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(app_) + "-1";
  // No tray host: the program runs on, its item exported and waiting.
  ASSERT_TRUE(wait_for([&] { return name_has_owner(name) || poll_exit(app_) >= 0; }));
  ASSERT_EQ(poll_exit(app_), -1);
  EXPECT_TRUE(wait_for([&] { return app_log().find("no tray host") != std::string::npos; }, 5s)) << app_log();

  start_watcher();
  ASSERT_TRUE(wait_for([&] { return !registered_items().empty(); }));
  EXPECT_EQ(registered_items(), std::vector<std::string>{name});

  // A watcher that restarts (a panel restart) knows nothing of the item until it registers again.
  stop_watcher();
  start_watcher();
  ASSERT_TRUE(wait_for([&] { return !registered_items().empty(); }));
  EXPECT_EQ(registered_items(), std::vector<std::string>{name});
  item_bus_ = name;
  item_path_ = "/StatusNotifierItem";
  EXPECT_EQ(string_property("Id"), "vantrel-tray");
  EXPECT_EQ(layout().size(), 16u);
}

TEST_F(DesktopSession, AWatcherThatRefusesTheItemIsQuotedInShort) {
  stop_watcher();
  start_watcher({"--refuse", "100000"});
  launch_app();
  std::string line;
  ASSERT_TRUE(wait_for([&] { return !(line = app_log_line("refused the tray item")).empty(); }))
      << app_log().substr(0, 4000);
  EXPECT_NE(line.find("not welcome here: xxxxx"), std::string::npos) << line;
  EXPECT_NE(line.find("\u2026"), std::string::npos) << line;
  EXPECT_LT(line.size(), 600u) << line.substr(0, 2000);
  EXPECT_EQ(poll_exit(app_), -1);
}

TEST_F(DesktopSession, ConnectedSyncsInTheBackgroundWithTheWindowHidden) {
  TestServer ingest;
  ingest.script({ScriptedReply(202, R"({"sessions":1,"skipped_conflict":0})")});
  start_app(connected_to(ingest.url()));
  ASSERT_TRUE(row_shows("○ Connected · paused"));
  // A first run's window is shown during start-up, before the tray menu takes its first
  // change: it would be on the screen once the window manager has caught up.
  ASSERT_TRUE(window_manager_caught_up()) << "no answer from the window manager";
  EXPECT_EQ(visible_window(), "") << "a saved connection keeps the window hidden";

  // A second launch hands over: it ends at once and the window comes up.
  const auto launched = std::chrono::steady_clock::now();
  const pid_t second = spawn({VANTREL_DESKTOP_EXE}, app_env({"VANTREL_COLLECTOR_SECRET=secret-1"}));
  EXPECT_EQ(wait_exit(second, 2s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - launched, 2s);
  EXPECT_TRUE(wait_for([] { return !visible_window().empty(); }, 5s));
  EXPECT_EQ(poll_exit(app_), -1);

  click("Sync now");
  ASSERT_TRUE(ingest.wait_for_requests(1, 60s)) << app_log();
  const auto request = ingest.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.find("Content-Encoding")->second, "gzip");
  ASSERT_FALSE(request.body.empty());
  EXPECT_EQ(request.body.front(), '{') << "a JSON batch, once unzipped";
  ASSERT_TRUE(row_shows("● Connected · watching")) << app_log();
  EXPECT_EQ(row_text("Claude Code"), "Claude Code · 1 files");
  EXPECT_TRUE(row_shows("Pause syncing"));
  EXPECT_EQ(read_file(settings_file()), "{\n  \"syncing\": true,\n  \"backfilled\": true\n}");

  click("Pause syncing");
  ASSERT_TRUE(row_shows("Start syncing"));
  EXPECT_TRUE(row_shows("○ Connected · paused"));
  EXPECT_TRUE(
      wait_for([&] { return read_file(settings_file()).find("\"syncing\": false") != std::string::npos; }));

  click("Start syncing");
  ASSERT_TRUE(row_shows("Pause syncing"));
  EXPECT_TRUE(row_shows("● Connected · watching"));
  EXPECT_TRUE(
      wait_for([&] { return read_file(settings_file()).find("\"syncing\": true") != std::string::npos; }));
}

TEST_F(DesktopSession, QuitDuringASlowUploadEndsWithZero) {
  TestServer ingest;
  ingest.script({ScriptedReply(202, "{}", /*hold=*/true)});
  start_app(connected_to(ingest.url()));
  ASSERT_TRUE(row_shows("○ Connected · paused"));
  click("Sync now");
  ASSERT_TRUE(ingest.wait_for_requests(1, 60s)) << app_log();
  ASSERT_TRUE(row_shows("● Syncing…"));
  click("Quit Vantrel Desktop");
  EXPECT_EQ(wait_exit(app_, 5s), 0);
}

TEST_F(DesktopSession, DarkAppearance) {
  start_app({"GTK_THEME=Adwaita:dark"});
  ASSERT_TRUE(wait_for([] { return !visible_window().empty(); }));
  // The page follows the dark appearance: its background is the dark token.
  const std::string window = visible_window();
  screenshot(window, "window-dark.png", "#15171C");
  expect_visible_focus_ring(window, "window-dark.png", "window-dark-focus.png");
  kill(app_, SIGTERM);
  int code = -1;
  ASSERT_TRUE(wait_for([&] { return (code = poll_exit(app_)) >= 0; }, 10s));
  EXPECT_EQ(code, 0);
}

}  // namespace
