/*
 * Replaces GLib's log writer with one that pulls the message and domain out of each structured
 * record. It hands them, with a level word, to the installed sink.
 */
#include "log_bridge.hpp"

#include <glib.h>

#include <string>

namespace vantrel_desktop::gtk::log_bridge {

namespace {

Sink* g_sink = nullptr;

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  // A negative length marks a nul-terminated value.
  if (field.length < 0) return static_cast<const char*>(field.value);
  return std::string_view(static_cast<const char*>(field.value), static_cast<size_t>(field.length));
}

GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view message;
  std::string_view domain;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "MESSAGE") message = field_text(fields[i]);
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
  }
  if ((level & G_LOG_LEVEL_DEBUG) != 0) {
    const std::string domain_copy(domain);
    // The domain is copied to get a nul-terminated string; an empty domain is passed as null.
    if (g_log_writer_default_would_drop(level, domain.empty() ? nullptr : domain_copy.c_str())) {
      return G_LOG_WRITER_HANDLED;
    }
  }
  // Without a sink, records go to GLib's default writer.
  if (g_sink == nullptr) return g_log_writer_default(level, fields, n_fields, nullptr);
  (*g_sink)(level_text(level), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string_view level_text(int glib_level) {
  // Levels are checked from most to least severe, so a value with several bits set, for example
  // WARNING with INFO, reads as the more severe one.
  if ((glib_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return "ERROR";
  if ((glib_level & G_LOG_LEVEL_WARNING) != 0) return "WARN";
  if ((glib_level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return "INFO";
  return "DEBUG";
}

void install(Sink sink) {
  // Kept for the life of the process: GLib may log until the very end.
  g_sink = new Sink(std::move(sink));
  g_log_set_writer_func(write, nullptr, nullptr);
}

}  // namespace vantrel_desktop::gtk::log_bridge
