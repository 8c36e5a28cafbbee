/*
 * Checks that the assign and return macros pass a value through, and that they turn a lower
 * layer's error into an Error through the to_error beside it, keeping its chain.
 */
#include "collector_contracts/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace collector_contracts::error {
namespace {

// A lower layer's own error, with the conversion beside it.
struct LayerError {
  std::string text;
};
// The layer text is added as context, and the tests expect chain_text to print that context before
// the message.
Error to_error(const LayerError& error) { return Error("cause of " + error.text).context(error.text); }

Result<int, LayerError> layer_value(bool ok) {
  if (!ok) return LayerError{"layer failed"};
  return 7;
}

Result<std::string> doubled(bool ok) {
  VANTREL_ASSIGN_OR_RETURN(const int value, layer_value(ok));
  return std::to_string(value * 2);
}

Status<> checked(bool ok) {
  VANTREL_RETURN_IF_ERROR(doubled(ok));
  // With ok false the line above already returns, so this line runs only on success.
  VANTREL_RETURN_IF_ERROR(layer_value(ok));
  return Unit{};
}

TEST(ErrorPassing, ValuesPassAndALayersErrorArrivesWithItsChain) {
  EXPECT_EQ(doubled(true).value(), "14");
  EXPECT_TRUE(checked(true).ok());
  const auto failed = doubled(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain_text(), "layer failed: cause of layer failed");
  EXPECT_EQ(checked(false).error().chain_text(), "layer failed: cause of layer failed");
}

}  // namespace
}  // namespace collector_contracts::error
