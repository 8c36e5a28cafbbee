// The ingest client's reply bodies as text, in the character set their Content-Type names.
#pragma once

#include <string>
#include <string_view>

namespace collector_api_client::client::internal {

// Reply text in the character set the Content-Type names: UTF-8 when it names none (a
// UTF-16 or UTF-32 byte-order mark then gives the encoding) and when iconv does not
// know the name. Undecodable bytes are replaced and a byte-order mark is dropped.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace collector_api_client::client::internal
