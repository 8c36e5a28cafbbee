/*
 * Pins the JSON text of every update status variant and of the outcome reply. A
 * default-constructed status serializes the same as idle, installing and upToDate add a version
 * field, and a version containing quotes is escaped.
 */
#include "vantrel_desktop/update/update_status.hpp"

#include <gtest/gtest.h>

#include "vantrel_desktop/update/updater.hpp"

namespace vantrel_desktop::update {
namespace {

TEST(UpdateStatusTest, JsonFormsOfEveryVariant) {
  EXPECT_EQ(to_json(UpdateStatus()), R"({"status":"idle"})");
  EXPECT_EQ(to_json(UpdateStatus::idle()), R"({"status":"idle"})");
  EXPECT_EQ(to_json(UpdateStatus::checking()), R"({"status":"checking"})");
  EXPECT_EQ(to_json(UpdateStatus::installing("0.2.0")), R"({"status":"installing","version":"0.2.0"})");
  EXPECT_EQ(to_json(UpdateStatus::up_to_date("0.1.25")), R"({"status":"upToDate","version":"0.1.25"})");
  EXPECT_EQ(to_json(UpdateStatus::failed()), R"({"status":"failed"})");
  // Embedded quotes in the version come out backslash-escaped, so the output stays valid JSON.
  EXPECT_EQ(to_json(UpdateStatus::installing("1.0.0-\"q\"")),
            R"({"status":"installing","version":"1.0.0-\"q\""})");
  EXPECT_EQ(to_json(UpdateOutcome{"0.1.25"}), R"({"currentVersion":"0.1.25"})");
}

}  // namespace
}  // namespace vantrel_desktop::update
