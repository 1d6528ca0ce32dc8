/*
 * Checks two steps that guard access to a migration: reading the four access texts from JSON, and
 * judging the form of owner, run and checksum. Both tests walk tables of inputs and compare the
 * exact error, so wording and error kind are part of the contract. The tests share no state.
 * Reading settles only shape and type, which is why texts the form rules refuse, such as an empty
 * owner, still read successfully.
 */
#include "spatial/migration/identifier_rules.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace vk::migration {
namespace {

// A checksum that passes: 64 lower-case hex digits. The table shows 63 or 65 digits, or one
// capital, being refused.
const std::string kDigest(64, 'a');

TEST(MigrationIdentifierRules, OwnerRunAndChecksumFormsGiveOneValidationError) {
  struct Case {
    std::string owner;
    std::string run;
    std::string checksum;
    bool valid;
  };
  // The longest owner accepted. One more byte is refused, and the limit counts bytes: 127 letters
  // and a two-byte é make 129.
  const std::string owner128(128, 'o');
  const std::vector<Case> cases{
      {"owner-1", "run-1", kDigest, true},
      {owner128, "run", kDigest, true},
      {owner128 + "o", "run", kDigest, false},
      {std::string(127, 'o') + "é", "run", kDigest, false},  // 129 bytes, 128 characters
      {"Ōwner ünïcode", "run", kDigest, true},
      {" owner", "run", kDigest, false},
      {"owner ", "run", kDigest, false},
      {"owner\u00a0", "run", kDigest, false},
      {"   ", "run", kDigest, false},
      {"", "run", kDigest, false},
      {"own\x01er", "run", kDigest, false},
      {"owner", " run", kDigest, false},
      {"owner", "", kDigest, false},
      {"owner", "run\x7f", kDigest, false},
      {"owner", "run", std::string(63, 'a') + "A", false},
      {"owner", "run", std::string(63, 'a'), false},
      {"owner", "run", std::string(65, 'a'), false},
      {"", "run", "XYZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " / " + c.run + " / " + c.checksum);
    const auto result = validate_owner_run_inventory(c.owner, c.run, c.checksum);
    // Stops on a mismatch, because error() may be read only from a failed result.
    ASSERT_EQ(result.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(result.error(), spatial::kValidation);
    }
  }
}

TEST(MigrationIdentifierRules, AccessInputReadsFromTheFourKeysOrTheirArray) {
  // Dereferences the parsed JSON unchecked, so each text given here must be valid JSON.
  const auto read = [](std::string_view text) {
    return deserialize_migration_access_input(*json::read_json(text));
  };
  // The keys stand in another order than the array form uses, which shows that objects are read by
  // name.
  const auto object =
      read(R"({"projectId":"p","inventoryChecksum":"c","runId":"r","ownerId":"o"})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->owner_id, "o");
  EXPECT_EQ(object->run_id, "r");
  EXPECT_EQ(object->inventory_checksum, "c");
  EXPECT_EQ(object->project_id, "p");

  // An array is read by position: owner, run, checksum, project.
  const auto array = read(R"(["o", "r", "c", "p"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->owner_id, "o");
  EXPECT_EQ(array->project_id, "p");

  // The values are the access check's business, not the reader's.
  EXPECT_TRUE(read(R"(["", " ", "C", "-"])").has_value());

  struct Refused {
    std::string_view text;
    std::string_view message;
  };
  // A short array and a long one get different messages: three elements name the expected struct,
  // five ask for fewer elements.
  const std::vector<Refused> refused{
      {R"({"ownerId":"o","runId":"r","inventoryChecksum":"c","projectId":"p","backupId":"b"})",
       "unknown field `backupId`, expected one of `ownerId`, `runId`, `inventoryChecksum`, "
       "`projectId`"},
      {R"({"ownerId":"o","runId":"r","inventoryChecksum":"c"})", "missing field `projectId`"},
      {R"({"ownerId":"o","runId":1,"inventoryChecksum":"c","projectId":"p"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["o","r","c"])",
       "invalid length 3, expected struct MigrationAccessInput with 4 elements"},
      {R"(["o","r","c","p","x"])", "invalid length 5, expected fewer elements in array"},
      {R"(["o","r",null,"p"])", "invalid type: null, expected a string"},
      {R"("o")", "invalid type: string \"o\", expected struct MigrationAccessInput"},
  };
  for (const Refused& r : refused) {
    const auto result = read(r.text);
    ASSERT_FALSE(result.has_value()) << r.text;
    EXPECT_EQ(result.error(), r.message);
  }
}

}  // namespace
}  // namespace vk::migration
