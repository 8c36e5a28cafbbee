// The window "main": a fixed-size GtkWindow holding the WebKitGTK view of the settings page.
// Created hidden, hidden again on close (never destroyed). The view, and with it WebKit's
// processes, exists only while the window is shown: each show loads the page into a new
// one, each hide releases it. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ports.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vantrel_desktop::gtk {

class MainWindow {
 public:
  // Builds the window from the compiled-in context, hidden and without a view (unless the
  // context declares it visible). `dispatcher` must outlive the window.
  MainWindow(CommandDispatcher& dispatcher, ShellHooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window and asks for the focus; a window without a view gets a new one, which
  // starts loading the page from the application's own scheme.
  void show_and_focus();
  // Hides the window and releases its view; answers still owed to that page are dropped.
  void hide();
  bool visible() const;

  // Pushes an event to the page, for the handlers it registered with listen. `json_payload`
  // must be one JSON value; it reaches the page as data, never as code. Without a view
  // (window hidden) the event is dropped: a new page reads the state on its first refresh.
  void emit(std::string_view event, std::string_view json_payload);

  GtkWindow* window() const;
  // The current view, or null while the window has none (hidden).
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether `url` is a page of the application's own scheme and host.
bool is_own_page(std::string_view url);

// `text` as a JavaScript string literal (double quotes), safe inside any script.
std::string js_string(std::string_view text);

}  // namespace vantrel_desktop::gtk
