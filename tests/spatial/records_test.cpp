/*
 * Pins what the spatial record readers accept, the exact text they refuse with, and the exact JSON
 * the writers produce. Three builders give a small valid append input, and the reader tests change
 * one part of a fresh copy before reading it. One test sends the same input through a registered
 * command to see how reader errors reach the caller. The rest cover parsing of stored text, the
 * field order and escaping of written records, and the accepted words for units and property
 * programs.
 */
#include "spatial/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "framework/params.hpp"
#include "json/reader.hpp"
#include "store/project_queries.hpp"
#include "store/schema_migrations.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vk::spatial {
namespace {

using json::Value;

// The two values differ so that exchanging `provenanceDigest` and `contentHash` would change the
// written JSON.
const char* const kHashA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char* const kHashB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Both parent fields are left out, so the plain input also covers absent optionals. The snapshot
// lists "z" before "a" and holds a whole-valued double, which the append result check below relies
// on.
Value envelope_object() {
  return Value{{"revisionId", "0190a4c8-0000-7000-8000-000000000001"},
               {"projectId", "p-1"},
               {"revisionNumber", 1},
               {"schemaVersion", 2},
               {"snapshot", {{"z", 1.0}, {"a", {1, -2, "x"}}}},
               {"orderedCommandIds", {"c-1"}},
               {"verificationState", "UNVERIFIED"},
               {"provenanceDigest", kHashA},
               {"contentHash", kHashB},
               {"author", {{"kind", "user"}, {"id", "owner-1"}}},
               {"reason", "first"},
               {"createdAt", "2024-05-01T10:00:00Z"}};
}

Value command_object() {
  return Value{{"commandId", "c-1"},
               {"idempotencyKey", "k-1"},
               {"projectId", "p-1"},
               {"deviceId", "d-1"},
               {"actor", {{"kind", "user"}, {"id", "owner-1"}}},
               {"type", "room.add"},
               {"schemaVersion", 1},
               {"payload", {{"room", "r"}}},
               {"payloadHash", kHashA}};
}

// `migrationReport` is left out as the one optional field at this level. Each call builds a new
// value, so a test can alter its copy without affecting the others.
Value input_object() {
  return Value{{"revision", envelope_object()},
               {"commands", Value::array({command_object()})},
               {"engineProvenance", {{"engine", "e"}}}};
}

// The marker matches no expected failure text, so an input that is wrongly accepted shows up as an
// ordinary mismatch.
std::string read_failure(const Value& input) {
  auto read = visit_revision_append_input(input);
  return read ? "<read>" : read.error();
}

TEST(RevisionAppendInputReader, RefusesWithTheReadersExactTexts) {
  // The unknown-field message lists every accepted key in record order, including the two optional
  // ones. Adding or reordering an envelope field means changing this string too.
  const std::string all_envelope_keys =
      "`revisionId`, `projectId`, `revisionNumber`, `parentRevisionId`, `parentContentHash`, "
      "`schemaVersion`, `snapshot`, `orderedCommandIds`, `verificationState`, "
      "`provenanceDigest`, `contentHash`, `author`, `reason`, `createdAt`";
  struct Case {
    const char* what;
    Value input;
    std::string failure;
  };
  std::vector<Case> cases;
  {
    Value input = input_object();
    // Assigning through a key that is not there adds it, which is how the unknown-field cases are
    // made.
    input["revision"]["extra"] = 1;
    cases.push_back({"extra revision key", input,
                     "unknown field `extra`, expected one of " + all_envelope_keys});
  }
  {
    Value input = input_object();
    input["bogus"] = true;
    cases.push_back({"extra input key", input,
                     "unknown field `bogus`, expected one of `revision`, `commands`, "
                     "`engineProvenance`, `migrationReport`"});
  }
  {
    Value input = input_object();
    // With two accepted keys the message reads "expected `kind` or `id`", while longer lists use
    // "expected one of".
    input["revision"]["author"]["name"] = "x";
    cases.push_back({"extra actor key", input, "unknown field `name`, expected `kind` or `id`"});
  }
  {
    Value input = input_object();
    // The message names only the missing field, not the command or the index it belongs to.
    input["commands"][0].erase("schemaVersion");
    cases.push_back({"command without schemaVersion", input, "missing field `schemaVersion`"});
  }
  {
    Value input = input_object();
    input["revision"].erase("snapshot");
    cases.push_back(
        {"snapshot is required even though any value goes", input, "missing field `snapshot`"});
  }
  {
    Value input = input_object();
    // Leaving the key out is refused, while a null under the same key is read and kept, as a later
    // test shows.
    input.erase("engineProvenance");
    cases.push_back({"engineProvenance required", input, "missing field `engineProvenance`"});
  }
  {
    Value input = input_object();
    // The kind of number decides, not its value: 1.0 is whole but still refused, and the message
    // keeps the decimal point.
    input["revision"]["revisionNumber"] = 1.0;
    cases.push_back(
        {"revisionNumber as a double", input, "invalid type: floating point `1.0`, expected i64"});
  }
  {
    Value input = input_object();
    // This is 2^63, one more than the largest i64, 9223372036854775807. It is still an integer, so
    // the text says "invalid value" rather than "invalid type".
    input["revision"]["revisionNumber"] = 9223372036854775808ULL;
    cases.push_back({"revisionNumber beyond i64", input,
                     "invalid value: integer `9223372036854775808`, expected i64"});
  }
  {
    Value input = input_object();
    input["revision"]["reason"] = 5;
    cases.push_back(
        {"text from an integer", input, "invalid type: integer `5`, expected a string"});
  }
  {
    Value input = input_object();
    // A lone string is not taken as a list of one.
    input["revision"]["orderedCommandIds"] = "c-1";
    cases.push_back(
        {"ids not an array", input, "invalid type: string \"c-1\", expected a sequence"});
  }
  {
    Value input = input_object();
    // Elements are checked one by one, so the valid first id does not hide the second. The message
    // does not give the position.
    input["revision"]["orderedCommandIds"] = {"c-1", 2};
    cases.push_back({"an id not a string", input, "invalid type: integer `2`, expected a string"});
  }
  {
    Value input = input_object();
    input["commands"] = command_object();
    cases.push_back({"commands not an array", input, "invalid type: map, expected a sequence"});
  }
  {
    Value input = input_object();
    // An actor array must have exactly two elements. Three give the "expected fewer elements"
    // text, while one, in the next case, gives a text naming the record and its size.
    input["revision"]["author"] = {"user", "owner-1", "extra"};
    cases.push_back(
        {"actor array too long", input, "invalid length 3, expected fewer elements in array"});
  }
  {
    Value input = input_object();
    input["revision"]["author"] = {"user"};
    cases.push_back({"actor array too short", input,
                     "invalid length 1, expected struct SpatialActor with 2 elements"});
  }
  {
    Value input = input_object();
    input["revision"]["author"] = "user";
    cases.push_back({"actor from a string", input,
                     "invalid type: string \"user\", expected struct SpatialActor"});
  }
  {
    Value input = input_object();
    // Where a record is expected, a scalar is refused with the name of that record, here the
    // command inside the list.
    input["commands"][0] = 7;
    cases.push_back({"command from a number", input,
                     "invalid type: integer `7`, expected struct SpatialCommand"});
  }
  {
    Value input = input_object();
    // Null stands for absence only in optional fields, so a required record refuses it as a wrong
    // type.
    input["revision"] = nullptr;
    cases.push_back(
        {"revision null", input, "invalid type: null, expected struct SpatialRevisionEnvelope"});
  }
  // The remaining cases replace the whole input, so they check the outermost record's own type and
  // length messages.
  cases.push_back({"input not a record", Value("x"),
                   "invalid type: string \"x\", expected struct SpatialRevisionAppendInput"});
  cases.push_back({"input array short", Value::array({envelope_object()}),
                   "invalid length 1, expected struct SpatialRevisionAppendInput with 4 elements"});
  {
    // The array form may not leave out an optional field.
    Value input = Value::array({envelope_object(), Value::array({command_object()}), nullptr});
    // The null sits in the `engineProvenance` position, where null is a valid value, so the length
    // of 3 is the only thing wrong.
    cases.push_back({"input array without migrationReport", input,
                     "invalid length 3, expected struct SpatialRevisionAppendInput with 4 "
                     "elements"});
  }
  // Expectations rather than assertions let every case run, with `what` naming the one that
  // differs.
  for (const auto& c : cases) EXPECT_EQ(read_failure(c.input), c.failure) << c.what;
}

TEST(RevisionAppendInputReader, ReadsObjectAndArrayFormsAlike) {
  const Value object = input_object();
  auto from_object = visit_revision_append_input(object);
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_FALSE(from_object->revision.parent_revision_id.has_value());
  EXPECT_FALSE(from_object->revision.parent_content_hash.has_value());
  EXPECT_FALSE(from_object->commands[0].base_revision_hash.has_value());
  EXPECT_FALSE(from_object->migration_report.has_value());

  // The same record with every value in record order, at every level.
  const Value envelope = envelope_object();
  Value envelope_array = Value::array();
  for (const char* key :
       {"revisionId", "projectId", "revisionNumber", "parentRevisionId", "parentContentHash",
        "schemaVersion", "snapshot", "orderedCommandIds", "verificationState", "provenanceDigest",
        "contentHash", "author", "reason", "createdAt"}) {
    // The array form needs a value in every position, so keys the object leaves out become null.
    // For this envelope those are the two parent fields, at indexes 3 and 4.
    envelope_array.push_back(envelope.contains(key) ? envelope.at(key) : Value(nullptr));
  }
  // Index 11 is `author`, counted from zero in the key list above. The loop copied it as an
  // object, and this turns it into a pair.
  envelope_array[11] = Value::array({"user", "owner-1"});
  const Value command = command_object();
  Value command_array = Value::array();
  for (const char* key :
       {"commandId", "idempotencyKey", "projectId", "deviceId", "baseRevisionHash", "actor", "type",
        "schemaVersion", "payload", "payloadHash"}) {
    command_array.push_back(command.contains(key) ? command.at(key) : Value(nullptr));
  }
  // The closing null fills the `migrationReport` position, since an array of three would be
  // refused for its length.
  const Value array = Value::array(
      {envelope_array, Value::array({command_array}), object.at("engineProvenance"), nullptr});
  auto from_array = visit_revision_append_input(array);
  ASSERT_TRUE(from_array) << from_array.error();

  std::string a;
  std::string b;
  // Writing both revisions out compares their fields in one step. The commands are not part of
  // that text, so they are checked separately below.
  write_revision_envelope_json(a, from_object->revision);
  write_revision_envelope_json(b, from_array->revision);
  EXPECT_EQ(a, b);
  EXPECT_EQ(from_array->revision.author.kind, "user");
  EXPECT_EQ(from_array->revision.author.id, "owner-1");
  EXPECT_EQ(from_array->commands[0].schema_version, 1);
  EXPECT_EQ(from_array->commands[0].payload, command.at("payload"));
}

TEST(RevisionAppendInputReader, NullOptionalsReadAsAbsentAndAnyProvenanceIsKept) {
  Value input = input_object();
  input["revision"]["parentRevisionId"] = nullptr;
  input["revision"]["parentContentHash"] = nullptr;
  input["commands"][0]["baseRevisionHash"] = nullptr;
  input["migrationReport"] = nullptr;
  // This field is required but may hold any JSON value, so null is kept as the value itself and
  // not treated as missing.
  input["engineProvenance"] = nullptr;
  auto read = visit_revision_append_input(input);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->revision.parent_revision_id.has_value());
  EXPECT_FALSE(read->commands[0].base_revision_hash.has_value());
  EXPECT_FALSE(read->migration_report.has_value());
  EXPECT_TRUE(read->engine_provenance.is_null());

  // The same input is read again with a report present, to show that the optional is filled and
  // its content unchanged.
  input["migrationReport"] = {{"items", 3}};
  read = visit_revision_append_input(input);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->migration_report.has_value());
  EXPECT_EQ(*read->migration_report, input["migrationReport"]);
}

TEST(RevisionAppendInputReader, ArgumentFailuresCarryTheReadersText) {
  framework::CommandTable table;
  table.add("append_probe", framework::CommandKind::Async, [](framework::Invocation invocation) {
    auto input = visit_revision_append_input(invocation, "input");
    // The reader's text is handed on and the handler returns here, so a refused input never
    // reaches the `resolve` call below.
    if (!input) return framework::reject_parameter_error(invocation, input.error());
    std::string out;
    write_revision_envelope_json(out, input->revision);
    std::move(invocation.responder()).resolve(out);
  });
  auto owned = vk::testing::make_test_app(table);
  // This reference borrows from `owned`, which must stay alive for all the calls below.
  framework::App& app = *owned;

  auto ok = framework::invoke(app, "append_probe", {{"input", input_object()}}, "main");
  ASSERT_TRUE(ok) << ok.error();
  // A search from the end limited to position 0 can match only at the start, so a result of 0
  // means the text begins with this prefix.
  EXPECT_EQ(ok->rfind(R"({"revisionId":)", 0), 0U);

  auto missing = framework::invoke(app, "append_probe", Value::object(), "main");
  ASSERT_FALSE(missing);
  // The error arrives as JSON text, so the expected message is wrapped in a value and dumped to
  // get the same quotes and escapes.
  EXPECT_EQ(missing.error(), Value("invalid args `input` for command `append_probe`: command "
                                   "append_probe missing required key input")
                                 .dump());

  Value bad = input_object();
  // The same short actor array as in the table above. Its text comes back word for word after the
  // prefix naming the argument and the command.
  bad["revision"]["author"] = {"user"};
  auto refused = framework::invoke(app, "append_probe", {{"input", bad}}, "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Value("invalid args `input` for command `append_probe`: invalid length 1, expected "
                  "struct SpatialActor with 2 elements")
                .dump());
}

TEST(StoredAuthor, ParsesObjectOrPairAndRefusesDuplicatesAndTrailingText) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Both the object and the pair form read, with spaces around them allowed. A repeated key is
  // refused even when both values agree, and so is anything after the first value.
  const std::vector<Case> cases = {
      {R"({"kind":"user","id":"o"})", true},
      {R"( ["user","o"] )", true},
      {R"({"kind":"user","kind":"user","id":"o"})", false},
      {R"({"kind":"user","id":"o"} x)", false},
      {R"({"kind":"user"})", false},
      {R"(["user","o","x"])", false},
      {R"({"kind":"user","id":"o","extra":1})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto actor = deserialize_spatial_actor(c.text);
    EXPECT_EQ(actor.has_value(), c.reads) << c.text;
    // The members can be looked at only after a successful read. A case that reads or fails
    // against expectation is already reported by the line above.
    if (actor) {
      EXPECT_EQ(actor->kind, "user");
      EXPECT_EQ(actor->id, "o");
    }
  }
  EXPECT_EQ(deserialize_spatial_actor(R"({"kind":"user","kind":"user","id":"o"})").error(),
            "duplicate field `kind`");
}

TEST(StoredJson, ParsesOneValueUpToTheDepthLimit) {
  // Depth counts opening brackets, so `nested(2)` gives "[[]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 128 levels is the deepest accepted nesting; 129 heads the refused list below.
  EXPECT_TRUE(parse_stored_json(nested(128)));
  EXPECT_TRUE(parse_stored_json(" {\"a\":1} \n"));
  // Besides the excess depth, these are two values in one text, an unclosed object, an empty text,
  // and a valid object after a UTF-8 byte order mark.
  for (const std::string& text : {nested(129), std::string("{} {}"), std::string("{"),
                                  std::string(""), std::string("\xEF\xBB\xBF{}")}) {
    auto parsed = parse_stored_json(text);
    ASSERT_FALSE(parsed) << text.substr(0, 20);
    // Every failure gives the same error code, so callers cannot tell a syntax error from excess
    // depth.
    EXPECT_EQ(parsed.error(), SpatialError(SpatialErrorCode::Integrity));
  }
}

TEST(RecordWriters, WriteFieldsInRecordOrderWithNullOptionals) {
  SpatialProject project;
  project.id = "p-1";
  project.owner_id = "owner \"1\"";
  // The title mixes a two-byte UTF-8 letter, a slash and a newline. The first two must be written
  // unchanged, and only the newline is escaped.
  project.title = "Ca\xC3\xA9 / Hall\n";
  project.property_program = "mixed-use";
  project.locale = "en-GB";
  project.display_unit = "metre";
  project.created_at = "2024-05-01T10:00:00Z";
  project.updated_at = "2024-05-02T10:00:00Z";
  std::string out;
  write_project_json(out, project);
  // The title piece is an ordinary literal because a raw string would not turn the \x escapes into
  // bytes. The unset optionals must appear as null and the unset revision number as 0, not be left
  // out.
  EXPECT_EQ(out, R"({"id":"p-1","ownerId":"owner \"1\"","organizationId":null,)"
                 "\"title\":\"Ca\xC3\xA9 / Hall\\n\","
                 R"("propertyProgram":"mixed-use","locale":"en-GB","displayUnit":"metre",)"
                 R"("activeRevisionId":null,"activeRevisionHash":null,"activeRevisionNumber":0,)"
                 R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z",)"
                 R"("deletedAt":null})");

  project.organization_id = "org";
  project.active_revision_id = "r-9";
  project.active_revision_hash = kHashA;
  project.active_revision_number = 9;
  project.deleted_at = "2024-06-01T00:00:00Z";
  // Emptied so that the searches below can match only the second write.
  out.clear();
  write_project_json(out, project);
  EXPECT_NE(out.find(R"("organizationId":"org")"), std::string::npos);
  // Searching for the three neighbouring fields as one piece also checks their order.
  EXPECT_NE(out.find(std::string(R"("activeRevisionId":"r-9","activeRevisionHash":")") + kHashA +
                     R"(","activeRevisionNumber":9)"),
            std::string::npos);
  // The closing brace in the pattern shows that `deletedAt` is the last field.
  EXPECT_NE(out.find(R"("deletedAt":"2024-06-01T00:00:00Z"})"), std::string::npos);

  auto input = visit_revision_append_input(input_object());
  ASSERT_TRUE(input) << input.error();
  // The two flags are given opposite values so that swapping them would change the output.
  RevisionAppendResult result{input->revision, true, false};
  // The snapshot's keys come out with "a" before "z" although the builder lists "z" first, and 1.0
  // keeps its decimal point.
  EXPECT_EQ(
      write_append_result_json(std::move(result)),
      std::string(
          R"({"revision":{"revisionId":"0190a4c8-0000-7000-8000-000000000001","projectId":"p-1",)"
          R"("revisionNumber":1,"parentRevisionId":null,"parentContentHash":null,)"
          R"("schemaVersion":2,"snapshot":{"a":[1,-2,"x"],"z":1.0},"orderedCommandIds":["c-1"],)"
          R"("verificationState":"UNVERIFIED","provenanceDigest":")") +
          kHashA + R"(","contentHash":")" + kHashB +
          R"(","author":{"kind":"user","id":"owner-1"},"reason":"first",)"
          R"("createdAt":"2024-05-01T10:00:00Z"},"replayed":true,"activeRevisionMoved":false})");

  out.clear();
  // The id holds a single backslash, which the JSON text must show as two.
  write_spatial_actor_json(out, SpatialActor{"user", "a\\b"});
  EXPECT_EQ(out, R"({"kind":"user","id":"a\\b"})");
}

TEST(Vocabularies, MatchByteForByte) {
  for (const char* unit : {"foot", "inch", "metre", "centimetre", "millimetre"}) {
    EXPECT_TRUE(is_display_unit(unit)) << unit;
  }
  // Near misses: a capital letter, plurals, another spelling, an empty text and a trailing space.
  // None of them is folded or trimmed into an accepted word.
  for (const char* unit : {"Metre", "metres", "meter", "feet", "", "metre "}) {
    EXPECT_FALSE(is_display_unit(unit)) << unit;
  }
  for (const char* program :
       {"farm", "plot", "office", "retail", "campus", "custom", "factory", "apartment", "warehouse",
        "mixed-use", "residential", "hospitality", "institutional"}) {
    EXPECT_TRUE(is_property_program(program)) << program;
  }
  // The underscore form and the capitalised form are refused, and a valid display unit does not
  // pass as a property program.
  for (const char* program : {"mixed_use", "Farm", "farms", "", "metre"}) {
    EXPECT_FALSE(is_property_program(program)) << program;
  }
}

}  // namespace
}  // namespace vk::spatial
