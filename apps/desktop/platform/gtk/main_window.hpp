// The window "main": a fixed-size GtkWindow holding the WebKitGTK view of the settings page.
// Created hidden, hidden again on close (never destroyed). Main thread only.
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
  // Builds the window from the compiled-in context and starts loading the page from the
  // application's own scheme. `dispatcher` must outlive the window.
  MainWindow(CommandDispatcher& dispatcher, ShellHooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show_and_focus();
  void hide();
  bool visible() const;

  // Pushes an event to the page, for the handlers it registered with listen. `json_payload`
  // must be one JSON value; it reaches the page as data, never as code.
  void emit(std::string_view event, std::string_view json_payload);

  GtkWindow* window() const;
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
