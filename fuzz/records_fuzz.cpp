// The control protocol's record decoders; a decoded record, encoded again, decodes to itself.
#include "control/cli_protocol.h"
#include "fuzz_check.h"

// Checks that every decoder of the control protocol round-trips: any record that decodes is
// encoded, decoded again and re-encoded, and both encodings must match. The one input is tried
// separately as a request, a response and a handshake.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto request = cli_protocol::decode_request(input)) {
    const std::string encoded = cli_protocol::encode(*request);
    auto again = cli_protocol::decode_request(encoded);
    FUZZ_CHECK(again && cli_protocol::encode(*again) == encoded);
  }
  // A response is tried once per reader, and its second decode uses the same reader as its first.
  for (auto reader : {cli_protocol::Reader::client, cli_protocol::Reader::desktop}) {
    if (auto response = cli_protocol::decode_response(input, reader)) {
      const std::string encoded = cli_protocol::encode(*response);
      auto again = cli_protocol::decode_response(encoded, reader);
      FUZZ_CHECK(again && cli_protocol::encode(*again) == encoded);
    }
  }
  if (auto handshake = cli_protocol::decode_handshake(input)) {
    const std::string encoded = cli_protocol::encode(*handshake);
    auto again = cli_protocol::decode_handshake(encoded);
    FUZZ_CHECK(again && cli_protocol::encode(*again) == encoded);
  }
  return 0;
}
