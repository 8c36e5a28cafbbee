/*
 * Initializes libcurl's global state, and turns a failure into an error with the context "set up
 * libcurl".
 */
#include "collector_embedder/process.hpp"

#include <curl/curl.h>

namespace collector_embedder::process {

collector_contracts::error::Status<> set_up() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    return collector_contracts::error::Error(curl_easy_strerror(code)).context("set up libcurl");
  return collector_contracts::error::Unit{};
}

}  // namespace collector_embedder::process
