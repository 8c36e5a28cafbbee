#include "main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "command_router.hpp"
#include "main_loop.hpp"
#include "vantrel_desktop/context/capability.hpp"
#include "vantrel_desktop/context/context.hpp"

namespace vantrel_desktop::gtk {

namespace ctx = vantrel_desktop::context;
namespace cap = vantrel_desktop::context::capability;

namespace {

constexpr const char* kHandlerName = "vantrel";

std::string_view current_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri == nullptr ? std::string_view() : std::string_view(uri);
}

}  // namespace

bool is_own_page(std::string_view url) {
  const auto parsed = cap::parse_url(url);
  return parsed && parsed->scheme == ctx::kScheme && parsed->host == ctx::kHost && !parsed->port;
}

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside older script parsers.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

struct MainWindow::Impl {
  CommandDispatcher& dispatcher;
  ShellHooks hooks;
  GtkWidget* window = nullptr;
  // The page and its engine exist only while the window is shown: all three are made on
  // show and released on hide, which ends WebKit's web and network processes.
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  // Held while the current view lives; answers of commands check it, so none reaches a
  // released view (each view has its own).
  std::shared_ptr<bool> alive;
  CommandRouter router;

  Impl(CommandDispatcher& d, ShellHooks h) : dispatcher(d), hooks(std::move(h)), router(d) {}

  void log(std::string_view level, std::string_view message) {
    if (hooks.on_log) hooks.on_log(level, "vantrel-desktop", message);
  }

  void create_view();
  void release_view();

  // Answers a message of the page. A value travels as its JSON text, which the bridge
  // parses: a value object handed across to the page's process would lose its key order.
  // The bridge turns {ok:false} into a rejection with the plain error text.
  static void answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                     const std::string& payload) {
    std::string text = payload;
    if (ok) {
      if (text.empty()) text = "null";
      JSCValue* parsed = jsc_value_new_from_json(context, text.c_str());
      if (parsed == nullptr || jsc_context_get_exception(context) != nullptr) {
        jsc_context_clear_exception(context);
        ok = false;
        text = "invalid answer from the native side";
      }
      if (parsed != nullptr) g_object_unref(parsed);
    }
    JSCValue* envelope = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* flag = jsc_value_new_boolean(context, ok);
    JSCValue* body = jsc_value_new_string(context, text.c_str());
    jsc_value_object_set_property(envelope, "ok", flag);
    jsc_value_object_set_property(envelope, ok ? "json" : "error", body);
    g_object_unref(flag);
    g_object_unref(body);
    webkit_script_message_reply_return_value(reply, envelope);
    g_object_unref(envelope);
  }

  Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    struct Pending {
      Pending(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      WebKitScriptMessageReply* reply;
      JSCContext* context;
      ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      }
    };
    auto pending = std::make_shared<Pending>(reply, context);
    return Reply([pending, alive = std::weak_ptr<bool>(alive)](bool ok, std::string payload) {
      auto deliver = [pending, alive, ok, payload = std::move(payload)] {
        if (alive.expired()) return;
        answer(pending->reply, pending->context, ok, payload);
      };
      if (main_loop::on_main_thread()) {
        deliver();
      } else {
        main_loop::post(std::move(deliver));
      }
    });
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
    JSCContext* context = jsc_value_get_context(message);
    Reply reply = make_reply(raw_reply, context);
    const std::string page_url(current_uri(view));
    std::string name;
    std::string args = "{}";
    if (jsc_value_is_object(message)) {
      JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
      if (jsc_value_is_string(cmd)) {
        char* text = jsc_value_to_string(cmd);
        name = text;
        g_free(text);
      }
      g_object_unref(cmd);
      JSCValue* arg_value = jsc_value_object_get_property(message, "args");
      if (jsc_value_is_object(arg_value)) {
        char* json = jsc_value_to_json(arg_value, 0);
        if (json != nullptr) args = json;
        g_free(json);
      }
      g_object_unref(arg_value);
    }
    // Only the application's own page in this view may call: a page of any other origin
    // that ever got here is refused by the router before anything else is looked at.
    const CallOrigin origin{"main", page_url, is_own_page(page_url)};
    if (!origin.own_page) log("WARN", "refused a command from a foreign page");
    router.route(name, args, origin, reply);
  }

  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // the default: use
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri == nullptr ? std::string() : uri;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(target)) {
      webkit_policy_decision_use(decision);
      return true;
    }
    // Anywhere else is refused; a link the user followed goes to the opener when the
    // window's URL scope admits it.
    webkit_policy_decision_ignore(decision);
    const bool clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action);
    if (clicked && cap::scope_admits_url(1, target) && hooks.open_url) {
      hooks.open_url(target);
    } else {
      log("INFO", "refused navigation away from the application's page");
    }
    return true;
  }

  void serve_scheme(WebKitURISchemeRequest* request) {
    GError* error = nullptr;
    if (webkit_uri_scheme_request_get_web_view(request) != view ||
        !is_own_page(webkit_uri_scheme_request_get_uri(request))) {
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not served");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const ctx::ServeResult served = ctx::serve(webkit_uri_scheme_request_get_path(request));
    if (!served.asset) {
      const auto code =
          *served.error == ctx::ServeError::kNotFound ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_FAILED;
      error = g_error_new_literal(G_IO_ERROR, code, std::string(ctx::to_string(*served.error)).c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const ctx::ServedAsset& asset = *served.asset;
    GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset.content_security_policy.c_str());
    soup_message_headers_append(headers, "Cache-Control", std::string(asset.cache_control).c_str());
    // The header set replaces the response's own, so the type goes in it too.
    soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }
};

namespace {

gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<MainWindow::Impl*>(data)->on_message(value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return static_cast<MainWindow::Impl*>(data)->decide(decision, type);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<MainWindow::Impl*>(data)->serve_scheme(request);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Closing only hides: the program lives on in the tray and shows the same window again,
  // with a new page.
  gtk_widget_hide(widget);
  static_cast<MainWindow::Impl*>(data)->release_view();
  return TRUE;
}

// What an idle callback for the page holds: the window and the view it was queued for, which
// it touches only while that view is still the window's (not released by a hide meanwhile).
struct PageRef {
  MainWindow::Impl* impl;
  std::weak_ptr<bool> alive;
};

// Run once GTK has told assistive technology that the view has the focus, which it does from an
// idle callback of its own: the page then gives the focus to one of its controls (again), so
// that a screen reader's last word is that control, not the view.
gboolean focus_page(gpointer data) {
  const auto* ref = static_cast<const PageRef*>(data);
  if (ref->alive.expired()) return G_SOURCE_REMOVE;
  WebKitWebView* view = ref->impl->view;
  if (!is_own_page(current_uri(view))) return G_SOURCE_REMOVE;
  const char* script = "window.dispatchEvent(new Event('vantrel-window-focused'));";
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void queue_focus_page(MainWindow::Impl* impl) {
  g_idle_add_full(G_PRIORITY_LOW, focus_page, new PageRef{impl, impl->alive},
                  [](gpointer ref) { delete static_cast<PageRef*>(ref); });
}

gboolean on_view_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  queue_focus_page(static_cast<MainWindow::Impl*>(data));
  return FALSE;
}

// WebKit gives GTK back a key the page left alone, a moment later; when the window is hidden
// meanwhile (the Alt of Alt+F4), GTK drops that key and WebKit hands the next key, unseen by
// the page, to GTK instead. A Tab after the window reappears would then move GTK's focus out
// of the view and back, which puts the page's focus on its first control. So a key that
// WebKit leaves to GTK the first time it arrives goes to WebKit once more, now for the page;
// a key the page gave back (the same key again) stays with GTK.
struct KeySeen {
  guint32 time = 0;
  guint keyval = 0;
  bool fresh = false;
};

gboolean on_view_key_before(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* seen = static_cast<KeySeen*>(data);
  seen->fresh = event->time != seen->time || event->keyval != seen->keyval;
  seen->time = event->time;
  seen->keyval = event->keyval;
  return FALSE;
}

gboolean on_view_key_left(GtkWidget* view, GdkEventKey* event, gpointer data) {
  auto* seen = static_cast<KeySeen*>(data);
  if (!seen->fresh) return FALSE;
  seen->fresh = false;
  return gtk_widget_event(view, reinterpret_cast<GdkEvent*>(event));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* impl = static_cast<MainWindow::Impl*>(data);
  // Said in the log, each time a shown window's page has loaded.
  impl->log("INFO", "page loaded");
  // A page that loads after the view got the focus (as each new view on a show does) is
  // told of it now.
  GtkWidget* widget = GTK_WIDGET(view);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (gtk_widget_has_focus(widget) && GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top))) {
    queue_focus_page(impl);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<MainWindow::Impl*>(data)->log("WARN", "web process ended; reloading the page");
  webkit_web_view_load_uri(view, std::string(ctx::kStartUrl).c_str());
}

}  // namespace

void MainWindow::Impl::create_view() {
  if (view != nullptr) return;
  const ctx::WindowConfig& config = ctx::main_window();

  // Ephemeral: a local page needs no cache, cookies or storage on disk.
  web_context = webkit_web_context_new_ephemeral();
  const std::string scheme(ctx::kScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        scheme.c_str());

  content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(std::string(ctx::bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The signal first, then the handler: a message before the connection would be lost.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message_signal), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, nullptr));
  alive = std::make_shared<bool>(true);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect_after(view, "focus-in-event", G_CALLBACK(on_view_focus_in), this);
  auto* seen = new KeySeen();
  g_object_set_data_full(G_OBJECT(view), "vantrel-key-seen", seen,
                         [](gpointer data) { delete static_cast<KeySeen*>(data); });
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_view_key_before), seen);
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_view_key_left), seen);
  gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // GTK reports the focus on the view itself before a page control takes it. Its accessible is
  // only where the page's tree hangs, with no name and no states, which a screen reader speaks
  // as an unnamed "grayed" filler; GTK reports no focus on an object marked redundant.
  // Asked for only once the view is in the window: one made before has no parent, so the page's
  // tree ends at the view, not at the window. A screen reader then takes a page control for a
  // window of its own and, told late that the window is active, says the window after the
  // control.
  atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(view)), ATK_ROLE_REDUNDANT_OBJECT);
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, std::string(config.url).c_str());
}

void MainWindow::Impl::release_view() {
  if (view == nullptr) return;
  alive.reset();
  g_signal_handlers_disconnect_by_data(content, this);
  g_signal_handlers_disconnect_by_data(view, this);
  // The window held the view's only reference: destroyed, it ends its web process; the
  // context, dropped after it, ends the network process.
  gtk_widget_destroy(GTK_WIDGET(view));
  view = nullptr;
  g_object_unref(content);
  content = nullptr;
  g_object_unref(web_context);
  web_context = nullptr;
}

MainWindow::MainWindow(CommandDispatcher& dispatcher, ShellHooks hooks)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(hooks))) {
  const ctx::WindowConfig& config = ctx::main_window();
  Impl& self = *impl_;

  self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self.window);
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  if (!config.resizable) {
    // GTK sizes a window it is told is not resizable to its child's natural size, and the
    // web view's natural height is the loaded page's (up to the screen's): a window first
    // shown after the load came up that tall. Equal minimum and maximum hints, set before
    // the first map, fix it at its size instead; window managers offer no resize (nor
    // maximize) for such a window.
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = config.width;
    fixed.min_height = fixed.max_height = config.height;
    gtk_window_set_geometry_hints(window, nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const auto rgba = ctx::window_icon_rgba();
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_signal_connect(self.window, "delete-event", G_CALLBACK(on_delete), &self);
  if (config.visible) {
    self.create_view();
    gtk_widget_show(self.window);
  }
}

MainWindow::~MainWindow() {
  impl_->release_view();
  gtk_widget_destroy(impl_->window);
}

void MainWindow::show_and_focus() {
  impl_->create_view();
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
  // The keyboard focus in the page: the window's own focus rests on nothing, which a screen
  // reader speaks as an unnamed filler, and keys would reach no control. The page then gives
  // it to one of its controls.
  gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
}

void MainWindow::hide() {
  gtk_widget_hide(impl_->window);
  impl_->release_view();
}

bool MainWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

void MainWindow::emit(std::string_view event, std::string_view json_payload) {
  // A hidden window has no page; the next one reads the state afresh.
  if (impl_->view == nullptr || !is_own_page(current_uri(impl_->view))) return;
  const std::string script = "window.__VANTREL__ && window.__VANTREL__._emit(" + js_string(event) +
                             ", JSON.parse(" + js_string(json_payload) + "));";
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkWindow* MainWindow::window() const { return GTK_WINDOW(impl_->window); }

WebKitWebView* MainWindow::web_view() const { return impl_->view; }

}  // namespace vantrel_desktop::gtk
