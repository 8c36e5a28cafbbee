// Ingest replies and the connection record. Must hold: nothing crashes, and a record
// that reads back is written and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector_api_client/client.hpp"
#include "collector_embedder/connection.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>((data[0] | (data[1] << 8)) % 600);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)collector_api_client::client::parse_response_body(body);
  (void)collector_api_client::client::classify_response(status, body);

  namespace connection = collector_embedder::connection;
  const auto record = connection::parse_connection(body);
  if (record.ok()) {
    const auto again = connection::parse_connection(connection::write_connection(*record));
    vantrel_fuzz::require(again.ok() && *again == *record, "connection record does not round-trip",
                          connection::write_connection(*record));
  }
  return 0;
}
