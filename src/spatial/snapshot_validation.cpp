/*
 * Checks a project snapshot, or a single entity, against fixed tables of keys and field rules, and
 * answers with the first rule broken. An object goes through its key check first and its field
 * rules second; that order matters, because later code looks up required keys without testing
 * whether they exist. The rules share one signature and sit in FieldRule tables, so nested objects
 * and lists are described by templates such as array_of and object_with. validate_snapshot walks
 * the root, the metadata and the collections, while validate_entity enters the same path for one
 * entity. No state is kept between calls.
 */
#include "spatial/snapshot_validation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "json/text_rules.hpp"
#include "spatial/records.hpp"

namespace vk::spatial {
namespace {

using json::Value;
using Keys = std::span<const std::string_view>;
using Rule = SnapshotResult<> (*)(const Value&);

// The rule texts used in this file are string literals, so they stay valid however long the error
// is kept.
SnapshotResult<> fail(std::string_view rule) { return vk::unexpected(SnapshotInvalid{rule}); }

bool contains(Keys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// ---------------------------------------------------------------------------
// Vocabularies. Compared byte for byte: no case folding, no trimming. The
// display units and property programs are the records' (records.hpp), which
// the project commands check too.

constexpr std::string_view kSourceTypes[] = {"manual",   "survey",       "import",        "derived",
                                             "provider", "ai-inference", "device-capture"};
constexpr std::string_view kEvidenceClasses[] = {"ESTIMATED", "INFERRED", "DECLARED",
                                                 "MEASURED",  "SURVEYED", "UNKNOWN"};
constexpr std::string_view kHumanReviews[] = {"UNCONFIRMED", "CONFIRMED", "CORRECTED"};
constexpr std::string_view kAccuracyBases[] = {"ESTIMATED", "DECLARED"};

// A value that is no string fails with the same rule as an unknown word, so the caller cannot tell
// the two apart. "declared" fails where "DECLARED" is listed.
SnapshotResult<> one_of(const Value& value, Keys vocabulary, std::string_view rule) {
  if (!value.is_string() || !contains(vocabulary, value.get_ref<const std::string&>())) {
    return fail(rule);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Key tables.

constexpr std::string_view kRootKeys[] = {
    "schemaVersion", "metadata", "sites",    "terrainSurfaces",  "buildings",
    "levels",        "spaces",   "elements", "assetDefinitions", "assetInstances"};

// These lists settle which keys must and may occur; the values are checked through the field
// tables further down. A new key has to be entered in both places: with a field rule alone it is
// refused as unknown, and with a list entry alone its value is accepted unseen.
constexpr std::string_view kMetadataRequired[] = {
    "projectId", "title",      "locale",    "displayUnitPreference", "propertyProgram", "createdAt",
    "updatedAt", "provenance", "extensions"};
constexpr std::string_view kMetadataOptional[] = {"ownerId", "organizationId"};

constexpr std::string_view kProvenanceRequired[] = {"sourceType",    "provider",   "recordedAt",
                                                    "evidenceClass", "confidence", "warnings",
                                                    "humanReview"};
constexpr std::string_view kProvenanceOptional[] = {"sourceDate",   "artifact",         "license",
                                                    "modelVersion", "algorithmVersion", "accuracy"};
constexpr std::string_view kArtifactRequired[] = {"reference"};
constexpr std::string_view kArtifactOptional[] = {"checksum"};
constexpr std::string_view kLicenseKeys[] = {"reference", "attribution"};
constexpr std::string_view kAccuracyRequired[] = {"basis"};
constexpr std::string_view kAccuracyOptional[] = {"horizontalMetres", "verticalMetres"};

constexpr std::string_view kExtensionRequired[] = {"namespace", "version", "value", "provenance"};
constexpr std::string_view kExtensionOptional[] = {"checksum"};

constexpr std::string_view kFrameRequired[] = {"internalUnit",   "sourceCrs",      "origin",
                                               "axisConvention", "localTransform", "north"};
constexpr std::string_view kFrameOptional[] = {"verticalDatum"};
constexpr std::string_view kOriginRequired[] = {"latitude", "longitude"};
constexpr std::string_view kOriginOptional[] = {"elevationMetres"};
constexpr std::string_view kNorthRequired[] = {"reference",  "source",     "bearingDegrees",
                                               "capturedAt", "confidence", "corrections"};
constexpr std::string_view kNorthOptional[] = {"declinationDegrees"};
constexpr std::string_view kCorrectionKeys[] = {"appliedAt", "correctionDegrees", "reason"};

constexpr std::string_view kPolygonKeys[] = {"outerRing", "holes"};
constexpr std::string_view kTransformKeys[] = {"translationMetres", "rotationDegrees", "scale"};
constexpr std::string_view kTriangleKeys[] = {"a", "b", "c"};
constexpr std::string_view kMaterialOverrideKeys[] = {"slot", "materialReference"};
constexpr std::string_view kVector2Keys[] = {"x", "y"};
constexpr std::string_view kVector3Keys[] = {"x", "y", "z"};

// The lists for geometry and segments contain "kind" itself, because by_kind runs the key check
// over the whole object, the telling member included.
constexpr std::string_view kPointKeys[] = {"kind", "position"};
constexpr std::string_view kLinearKeys[] = {"kind", "start", "end", "heightMetres",
                                            "thicknessMetres"};
constexpr std::string_view kSurfaceRequired[] = {"kind", "boundary", "elevationMetres"};
constexpr std::string_view kSurfaceOptional[] = {"thicknessMetres"};
constexpr std::string_view kPathKeys[] = {"kind", "segments", "heightMetres", "thicknessMetres"};
constexpr std::string_view kLineSegmentKeys[] = {"kind", "start", "end"};
constexpr std::string_view kArcSegmentKeys[] = {
    "kind", "center", "radiusMetres", "startAngleDegrees", "endAngleDegrees", "clockwise"};

// The keys that every entity kind checks as non-blank text when present, in
// the order they are checked.
constexpr std::string_view kCommonTextKeys[] = {"name",
                                                "timezone",
                                                "siteId",
                                                "buildingId",
                                                "levelId",
                                                "spaceId",
                                                "hostElementId",
                                                "assetDefinitionId",
                                                "function",
                                                "type",
                                                "constructionRole",
                                                "attachment",
                                                "optimizationStatus"};

// ---------------------------------------------------------------------------
// Value rules.

SnapshotResult<> nonblank_text(const Value& value) {
  // The type is tested first because get_ref needs a value that really holds a string.
  if (!value.is_string()) return fail("not a string");
  if (vk::is_blank(value.get_ref<const std::string&>())) return fail("blank text");
  return {};
}

// Accepts whatever is there. In a field table it records that a key is known and deliberately has
// no rule for its value.
SnapshotResult<> any_value(const Value&) { return {}; }

SnapshotResult<> boolean(const Value& value) {
  if (!value.is_boolean()) return fail("not a boolean");
  return {};
}

SnapshotResult<> identifier(const Value& value) {
  if (!value.is_string() || !vk::is_identifier(value.get_ref<const std::string&>())) {
    return fail("not an identifier");
  }
  return {};
}

SnapshotResult<> timestamp(const Value& value) {
  if (!value.is_string() || !vk::is_rfc3339_timestamp(value.get_ref<const std::string&>())) {
    return fail("not a timestamp");
  }
  return {};
}

// Integer forms only (a double never passes, even 2.0), from `min` up to 2^63-1.
template <std::uint64_t Min>
SnapshotResult<> integer_from(const Value& value) {
  // The form in which the number was read decides, not its value: 2 passes this test and 2.0 does
  // not.
  if (!value.is_number() || json::number_form(value) == json::NumberForm::Double) {
    return fail("not an integer");
  }
  if (json::number_form(value) == json::NumberForm::Negative) return fail("integer range");
  // Negative forms are gone by now, so reading as unsigned cannot wrap. The upper bound refuses
  // 9223372036854775808, which fits an unsigned 64-bit integer but not a signed one.
  const auto n = value.get<std::uint64_t>();
  if (n < Min || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("integer range");
  }
  return {};
}

// Integer forms are compared as doubles.
double as_double(const Value& number) { return number.get<double>(); }

// Runs ahead of the sign, range and decimal-place tests of the metric and angular rules.
// fraction_digits_within would let an infinity through, since its text "inf" has neither a point
// nor an exponent.
SnapshotResult<> finite_number(const Value& value) {
  if (!value.is_number()) return fail("not a number");
  if (!std::isfinite(as_double(value))) return fail("not finite");
  return {};
}

SnapshotResult<> unit_interval(const Value& value) {
  if (!value.is_number()) return fail("not a number");
  const double d = as_double(value);
  // Written as a negated conjunction so that NaN, for which both comparisons are false, fails as
  // well. The ends 0 and 1 pass.
  if (!(d >= 0.0 && d <= 1.0)) return fail("confidence range");
  return {};
}

SnapshotResult<> metric_any(const Value& value) { return check_metric_number(value, false); }
SnapshotResult<> metric_positive(const Value& value) { return check_metric_number(value, true); }

// Zero passes here, unlike in metric_positive. The limit of six places is the one
// check_metric_number applies.
SnapshotResult<> metric_not_negative(const Value& value) {
  if (auto checked = finite_number(value); !checked) return checked;
  if (as_double(value) < 0.0) return fail("negative distance");
  if (!fraction_digits_within(value, 6)) return fail("decimal places");
  return {};
}

SnapshotResult<> angular_any(const Value& value) { return check_angular_number(value, {}); }

template <int Min, int Max>
SnapshotResult<> angular_in(const Value& value) {
  // Both ends belong to the range, so angular_in<-90, 90> accepts exactly 90 and exactly -90.
  return check_angular_number(value, ClosedRange{Min, Max});
}

// Dimension, decimal-place limit (negative: none) and whether components must be > 0.
template <int Dimension, int Places, bool Positive>
SnapshotResult<> vector(const Value& value) {
  // A negative Places becomes an empty optional, which turns the decimal-place test off; the limit
  // is a template argument because a Rule is a plain function pointer and cannot carry values of
  // its own.
  return check_vector(value, Dimension, Places < 0 ? std::nullopt : std::optional<int>(Places),
                      Positive);
}

constexpr Rule kVector2 = &vector<2, 6, false>;
constexpr Rule kVector3 = &vector<3, 6, false>;

// Stops at the first element that fails. An empty array passes, so a list that needs at least one
// element has to say so itself, as segments does. Nesting works because an instance is itself a
// Rule: array_of<&array_of<kVector2>> is a list of lists of points.
template <Rule Element>
SnapshotResult<> array_of(const Value& value) {
  if (!value.is_array()) return fail("not an array");
  for (const Value& element : value) {
    if (auto checked = Element(element); !checked) return checked;
  }
  return {};
}

SnapshotResult<> text_list(const Value& value) { return check_text_list(value); }

// ---------------------------------------------------------------------------
// Field tables: each object kind's rules, in the order they are checked. Key
// sets are checked before the fields.

enum class Presence { Required, WhenPresent };

// Ties a key to the rule for its value. The order of the entries in a table decides which failure
// is reported when an object breaks several rules.
struct FieldRule {
  std::string_view key;
  Presence presence;
  Rule check;
};

// Expects an object whose keys have already been checked. Keys without an entry in the table are
// passed over silently here; refusing unknown keys is the work of check_allowed_keys. An absent
// WhenPresent key is skipped, but a key that is present with the value null still goes to its
// rule.
SnapshotResult<> check_fields(const Value& object, std::span<const FieldRule> rules) {
  for (const FieldRule& rule : rules) {
    const auto found = object.find(rule.key);
    if (found == object.end()) {
      if (rule.presence == Presence::Required) return fail("missing key");
      continue;
    }
    if (auto checked = rule.check(*found); !checked) return checked;
  }
  return {};
}

// Turns three tables into one Rule, so that an object can be named inside another object's field
// table. The tables are bound by reference as template arguments and therefore need static
// storage, which namespace-scope constants have.
template <const auto& Required, const auto& Optional, const auto& Fields>
SnapshotResult<> object_with(const Value& value) {
  if (auto keys = check_allowed_keys(value, Required, Optional); !keys) return keys;
  return check_fields(value, Fields);
}

// The empty optional list: with it, a key outside the required list is refused as unknown.
constexpr Keys kNone{};

// Each hole is a list of points like the outer ring. Both members must be present, but a polygon
// without holes simply has an empty list.
constexpr FieldRule kPolygonFields[] = {
    {"outerRing", Presence::Required, &array_of<kVector2>},
    {"holes", Presence::Required, &array_of<&array_of<kVector2>>},
};
SnapshotResult<> polygon(const Value& value) {
  if (auto keys = check_exact_keys(value, kPolygonKeys); !keys) return keys;
  return check_fields(value, kPolygonFields);
}

// Translations may have six decimal places and rotations nine. The scale has no such limit, but
// each of its components must be greater than zero, so mirroring through a negative scale is
// refused.
constexpr FieldRule kTransformFields[] = {
    {"translationMetres", Presence::Required, &vector<3, 6, false>},
    {"rotationDegrees", Presence::Required, &vector<3, 9, false>},
    {"scale", Presence::Required, &vector<3, -1, true>},
};
SnapshotResult<> transform(const Value& value) {
  if (auto keys = check_exact_keys(value, kTransformKeys); !keys) return keys;
  return check_fields(value, kTransformFields);
}

constexpr FieldRule kArtifactFields[] = {
    {"reference", Presence::Required, &nonblank_text},
    {"checksum", Presence::WhenPresent, &nonblank_text},
};
constexpr FieldRule kLicenseFields[] = {
    {"reference", Presence::Required, &nonblank_text},
    {"attribution", Presence::Required, &nonblank_text},
};

SnapshotResult<> accuracy_basis(const Value& value) {
  return one_of(value, kAccuracyBases, "accuracy basis");
}
// The basis must be present whenever the accuracy is; the two distances are independent of each
// other, and either may be left out.
constexpr FieldRule kAccuracyFields[] = {
    {"basis", Presence::Required, &accuracy_basis},
    {"horizontalMetres", Presence::WhenPresent, &metric_not_negative},
    {"verticalMetres", Presence::WhenPresent, &metric_not_negative},
};

SnapshotResult<> source_type(const Value& value) {
  return one_of(value, kSourceTypes, "source type");
}
SnapshotResult<> evidence_class(const Value& value) {
  return one_of(value, kEvidenceClasses, "evidence class");
}
SnapshotResult<> human_review(const Value& value) {
  return one_of(value, kHumanReviews, "human review");
}

// Used for the metadata, the entities and the extension entries alike, so a change here alters
// what is accepted in all three. The versions of model and algorithm may hold values of arbitrary
// type.
constexpr FieldRule kProvenanceFields[] = {
    {"sourceType", Presence::Required, &source_type},
    {"evidenceClass", Presence::Required, &evidence_class},
    {"humanReview", Presence::Required, &human_review},
    {"confidence", Presence::Required, &unit_interval},
    {"recordedAt", Presence::Required, &timestamp},
    {"provider", Presence::Required, &nonblank_text},
    {"warnings", Presence::Required, &text_list},
    {"sourceDate", Presence::WhenPresent, &timestamp},
    {"artifact", Presence::WhenPresent,
     &object_with<kArtifactRequired, kArtifactOptional, kArtifactFields>},
    {"license", Presence::WhenPresent, &object_with<kLicenseKeys, kNone, kLicenseFields>},
    {"accuracy", Presence::WhenPresent,
     &object_with<kAccuracyRequired, kAccuracyOptional, kAccuracyFields>},
    {"modelVersion", Presence::WhenPresent, &any_value},
    {"algorithmVersion", Presence::WhenPresent, &any_value},
};
SnapshotResult<> provenance(const Value& value) {
  if (auto keys = check_allowed_keys(value, kProvenanceRequired, kProvenanceOptional); !keys) {
    return keys;
  }
  return check_fields(value, kProvenanceFields);
}

// 1 to 253 bytes of a-z, 0-9, '-' and '.', with at least one '.'.
SnapshotResult<> extension_namespace(const Value& value) {
  if (!value.is_string()) return fail("namespace");
  const std::string& text = value.get_ref<const std::string&>();
  // The length is counted in bytes, and 253 still passes. Upper-case letters are refused below,
  // not folded.
  if (text.empty() || text.size() > 253 || text.find('.') == std::string::npos) {
    return fail("namespace");
  }
  // Neither '/' nor '@' is allowed, which keeps the provenance path built from namespace and
  // version readable in one way: in example.notes@3 the version begins after the sole '@'.
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return fail("namespace");
    }
  }
  return {};
}

// Turns the outcome of the shared key walk into this file's error type. It serves the value of an
// extension and, at the end of validate_snapshot, the whole snapshot.
SnapshotResult<> no_forbidden_keys(const Value& value) {
  if (!vk::check_forbidden_keys(value)) return fail("forbidden key");
  return {};
}

// The value of an extension is free in shape but is searched for forbidden keys at this point,
// whatever ForbiddenKeys argument validate_snapshot was given. The version starts at 1, so 0 is
// refused.
constexpr FieldRule kExtensionFields[] = {
    {"namespace", Presence::Required, &extension_namespace},
    {"version", Presence::Required, &integer_from<1>},
    {"value", Presence::Required, &no_forbidden_keys},
    {"provenance", Presence::Required, &provenance},
    {"checksum", Presence::WhenPresent, &any_value},
};
SnapshotResult<> extension_list(const Value& value) {
  return array_of<&object_with<kExtensionRequired, kExtensionOptional, kExtensionFields>>(value);
}

// Coordinate frame.

SnapshotResult<> metre_unit(const Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>() != "metre") {
    return fail("internal unit");
  }
  return {};
}
SnapshotResult<> enu_axes(const Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>() != "ENU") {
    return fail("axis convention");
  }
  return {};
}

// Latitude and longitude are angles and get nine decimal places; the elevation is a length, gets
// six, and may be negative.
constexpr FieldRule kOriginFields[] = {
    {"latitude", Presence::Required, &angular_in<-90, 90>},
    {"longitude", Presence::Required, &angular_in<-180, 180>},
    {"elevationMetres", Presence::WhenPresent, &metric_any},
};

// 0 <= bearing < 360: the closed range first, then 360 itself.
SnapshotResult<> bearing(const Value& value) {
  if (auto checked = check_angular_number(value, ClosedRange{0, 360}); !checked) return checked;
  // Compared as a double, so the integer 360 and 360.0 are both refused, while 359.999999999
  // passes with its nine places. A full turn must be written as 0, which leaves one way to state
  // that direction.
  if (as_double(value) == 360.0) return fail("bearing is 360");
  return {};
}

constexpr FieldRule kCorrectionFields[] = {
    {"appliedAt", Presence::Required, &timestamp},
    {"correctionDegrees", Presence::Required, &angular_any},
    {"reason", Presence::Required, &nonblank_text},
};

// The bearing excludes 360, whereas the declination includes both of its ends, -180 and 180. The
// list of corrections must be present but may be empty.
constexpr FieldRule kNorthFields[] = {
    {"bearingDegrees", Presence::Required, &bearing},
    {"confidence", Presence::Required, &unit_interval},
    {"capturedAt", Presence::Required, &timestamp},
    {"declinationDegrees", Presence::WhenPresent, &angular_in<-180, 180>},
    {"corrections", Presence::Required,
     &array_of<&object_with<kCorrectionKeys, kNone, kCorrectionFields>>},
    {"reference", Presence::Required, &any_value},
    {"source", Presence::Required, &any_value},
};

// The unit and the axis convention each have a single accepted text, so coordinates need no
// conversion flag elsewhere in the snapshot. The vertical datum may be left out and is not looked
// into.
constexpr FieldRule kFrameFields[] = {
    {"internalUnit", Presence::Required, &metre_unit},
    {"axisConvention", Presence::Required, &enu_axes},
    {"sourceCrs", Presence::Required, &nonblank_text},
    {"origin", Presence::Required, &object_with<kOriginRequired, kOriginOptional, kOriginFields>},
    {"localTransform", Presence::Required, &transform},
    {"north", Presence::Required, &object_with<kNorthRequired, kNorthOptional, kNorthFields>},
    {"verticalDatum", Presence::WhenPresent, &any_value},
};

// Geometry of elements, and the segments of a path.

constexpr FieldRule kPointFields[] = {{"position", Presence::Required, kVector3}};
constexpr FieldRule kLinearFields[] = {
    {"start", Presence::Required, kVector3},
    {"end", Presence::Required, kVector3},
    {"heightMetres", Presence::Required, &metric_positive},
    {"thicknessMetres", Presence::Required, &metric_positive},
};
// The elevation may be zero or negative, but a thickness, when given, must be greater than zero.
constexpr FieldRule kSurfaceFields[] = {
    {"boundary", Presence::Required, &polygon},
    {"elevationMetres", Presence::Required, &metric_any},
    {"thicknessMetres", Presence::WhenPresent, &metric_positive},
};
constexpr FieldRule kLineSegmentFields[] = {
    {"start", Presence::Required, kVector3},
    {"end", Presence::Required, kVector3},
};
// The angles have no range, so an arc may start at 350 and end at 370, and the start may exceed
// the end; the direction comes from the separate boolean.
constexpr FieldRule kArcSegmentFields[] = {
    {"center", Presence::Required, kVector3},
    {"radiusMetres", Presence::Required, &metric_positive},
    {"startAngleDegrees", Presence::Required, &angular_any},
    {"endAngleDegrees", Presence::Required, &angular_any},
    {"clockwise", Presence::Required, &boolean},
};

// One variant of an object told apart by its `kind` text.
struct KindShape {
  std::string_view kind;
  Keys required;
  Keys optional;
  std::span<const FieldRule> fields;
};

// Picks the variant by its kind and then applies that variant's key lists and fields, so a key
// that is valid for another variant is refused as unknown: heightMetres in a point fails. A
// missing kind, one that is no string and one that matches no shape all give the caller's rule
// text.
SnapshotResult<> by_kind(const Value& value, std::span<const KindShape> shapes,
                         std::string_view rule) {
  if (!value.is_object()) return fail("not an object");
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return fail(rule);
  for (const KindShape& shape : shapes) {
    if (kind->get_ref<const std::string&>() != shape.kind) continue;
    if (auto keys = check_allowed_keys(value, shape.required, shape.optional); !keys) return keys;
    return check_fields(value, shape.fields);
  }
  return fail(rule);
}

constexpr KindShape kSegmentShapes[] = {
    {"line", kLineSegmentKeys, kNone, kLineSegmentFields},
    {"arc", kArcSegmentKeys, kNone, kArcSegmentFields},
};
SnapshotResult<> path_segment(const Value& value) {
  return by_kind(value, kSegmentShapes, "segment kind");
}

SnapshotResult<> segments(const Value& value) {
  // Only an empty array is caught here; a value of another type goes on to array_of, which reports
  // it as not an array.
  if (value.is_array() && value.empty()) return fail("empty segments");
  return array_of<&path_segment>(value);
}

constexpr FieldRule kPathFields[] = {
    {"segments", Presence::Required, &segments},
    {"heightMetres", Presence::Required, &metric_positive},
    {"thicknessMetres", Presence::Required, &metric_positive},
};

// A surface is the one shape with an optional key. A path holds a list of segments that are in
// turn told apart by kind, so by_kind runs again one level down.
constexpr KindShape kGeometryShapes[] = {
    {"point", kPointKeys, kNone, kPointFields},
    {"linear", kLinearKeys, kNone, kLinearFields},
    {"surface", kSurfaceRequired, kSurfaceOptional, kSurfaceFields},
    {"path", kPathKeys, kNone, kPathFields},
};
SnapshotResult<> geometry(const Value& value) {
  return by_kind(value, kGeometryShapes, "geometry kind");
}

// ---------------------------------------------------------------------------
// Entities.

constexpr FieldRule kTriangleFields[] = {
    {"a", Presence::Required, &integer_from<0>},
    {"b", Presence::Required, &integer_from<0>},
    {"c", Presence::Required, &integer_from<0>},
};
constexpr FieldRule kMaterialOverrideFields[] = {
    {"slot", Presence::Required, &nonblank_text},
    {"materialReference", Presence::Required, &nonblank_text},
};

constexpr std::string_view kSiteRequired[] = {
    "id", "name", "timezone", "coordinateFrame", "boundary", "provenance", "extensions"};
// The kind-specific tables leave out what entity checks for all kinds: the id, provenance and
// extensions, and texts such as name and timezone from kCommonTextKeys.
constexpr FieldRule kSiteFields[] = {
    {"coordinateFrame", Presence::Required,
     &object_with<kFrameRequired, kFrameOptional, kFrameFields>},
    {"boundary", Presence::Required, &polygon},
};

constexpr std::string_view kTerrainRequired[] = {
    "id", "siteId", "vertices", "triangles", "breaklines", "provenance", "extensions"};
constexpr std::string_view kTerrainOptional[] = {"name"};
// Vertices have three components and breakline points two; a third component in a breakline point
// is an unknown key. Triangle corners must be integer forms, so 1.0 is refused.
constexpr FieldRule kTerrainFields[] = {
    {"vertices", Presence::Required, &array_of<kVector3>},
    {"triangles", Presence::Required,
     &array_of<&object_with<kTriangleKeys, kNone, kTriangleFields>>},
    {"breaklines", Presence::Required, &array_of<&array_of<kVector2>>},
};

constexpr std::string_view kBuildingRequired[] = {"id",        "siteId",     "name",
                                                  "footprint", "provenance", "extensions"};
constexpr FieldRule kBuildingFields[] = {{"footprint", Presence::Required, &polygon}};

constexpr std::string_view kLevelRequired[] = {"id",
                                               "buildingId",
                                               "name",
                                               "elevationMetres",
                                               "clearHeightMetres",
                                               "slabThicknessMetres",
                                               "provenance",
                                               "extensions"};
// A level may lie at or below zero, but its clear height and its slab thickness must both be
// greater than zero.
constexpr FieldRule kLevelFields[] = {
    {"elevationMetres", Presence::Required, &metric_any},
    {"clearHeightMetres", Presence::Required, &metric_positive},
    {"slabThicknessMetres", Presence::Required, &metric_positive},
};

constexpr std::string_view kSpaceRequired[] = {"id",       "levelId",    "name",      "function",
                                               "boundary", "provenance", "extensions"};
constexpr std::string_view kSpaceOptional[] = {"occupancy", "adjacentSpaceIds", "areaSquareMetres",
                                               "clearHeightMetres", "vastuTags"};
// An occupancy of 0 passes, whereas an area or a clear height of 0 does not. The two lists hold
// non-blank texts and may be empty.
constexpr FieldRule kSpaceFields[] = {
    {"boundary", Presence::Required, &polygon},
    {"occupancy", Presence::WhenPresent, &integer_from<0>},
    {"adjacentSpaceIds", Presence::WhenPresent, &text_list},
    {"vastuTags", Presence::WhenPresent, &text_list},
    {"areaSquareMetres", Presence::WhenPresent, &metric_positive},
    {"clearHeightMetres", Presence::WhenPresent, &metric_positive},
};

constexpr std::string_view kElementRequired[] = {
    "id", "siteId", "type", "constructionRole", "geometry", "provenance", "extensions"};
constexpr std::string_view kElementOptional[] = {"levelId", "spaceId", "hostElementId",
                                                 "semanticTags"};
constexpr FieldRule kElementFields[] = {
    {"geometry", Presence::Required, &geometry},
    {"semanticTags", Presence::WhenPresent, &text_list},
};

constexpr std::string_view kAssetDefinitionRequired[] = {
    "id",         "name",         "dimensionsMetres",
    "attachment", "semanticTags", "optimizationStatus",
    "provenance", "extensions"};
// These keys have no entry in the field table and are not among the common texts, so their values
// are accepted as they are.
constexpr std::string_view kAssetDefinitionOptional[] = {"catalogKey",       "collisionShape",
                                                         "sourceReference",  "thumbnailReference",
                                                         "licenseReference", "checksum"};
constexpr FieldRule kAssetDefinitionFields[] = {
    {"dimensionsMetres", Presence::Required, &vector<3, 6, true>},
    {"semanticTags", Presence::Required, &text_list},
};

constexpr std::string_view kAssetInstanceRequired[] = {
    "id", "assetDefinitionId", "siteId", "transform", "provenance", "extensions"};
constexpr std::string_view kAssetInstanceOptional[] = {
    "levelId", "spaceId", "variant", "materialOverrides", "semanticFunction", "clearanceMetres"};
// The clearance uses the plain vector rule, so its components may be zero or negative, unlike the
// dimensions of an asset definition. The keys variant and semanticFunction are allowed without a
// rule for their values.
constexpr FieldRule kAssetInstanceFields[] = {
    {"transform", Presence::Required, &transform},
    {"clearanceMetres", Presence::WhenPresent, kVector3},
    {"materialOverrides", Presence::WhenPresent,
     &array_of<&object_with<kMaterialOverrideKeys, kNone, kMaterialOverrideFields>>},
};

// Joins a collection's name in the snapshot with the key lists and field rules of its entities.
// The spans point at the constants above.
struct EntityKind {
  std::string_view collection;
  Keys required;
  Keys optional;
  std::span<const FieldRule> fields;
};

// The names must match the root keys of the snapshot, since validate_snapshot looks each of them
// up without testing for absence. The order is also the order in which the collections are
// checked.
constexpr EntityKind kEntityKinds[] = {
    {"sites", kSiteRequired, kNone, kSiteFields},
    {"terrainSurfaces", kTerrainRequired, kTerrainOptional, kTerrainFields},
    {"buildings", kBuildingRequired, kNone, kBuildingFields},
    {"levels", kLevelRequired, kNone, kLevelFields},
    {"spaces", kSpaceRequired, kSpaceOptional, kSpaceFields},
    {"elements", kElementRequired, kElementOptional, kElementFields},
    {"assetDefinitions", kAssetDefinitionRequired, kAssetDefinitionOptional,
     kAssetDefinitionFields},
    {"assetInstances", kAssetInstanceRequired, kAssetInstanceOptional, kAssetInstanceFields},
};

// Null for a name that is not in the table. The pointer leads into a constant table and stays
// valid for the whole run.
const EntityKind* find_kind(std::string_view collection) {
  for (const EntityKind& kind : kEntityKinds) {
    if (kind.collection == collection) return &kind;
  }
  return nullptr;
}

// These three are checked before the texts and the kind's own fields. Once an entity has passed,
// its id is known to be a string, which validate_snapshot relies on when it compares ids.
constexpr FieldRule kEntityCommonFields[] = {
    {"id", Presence::Required, &identifier},
    {"provenance", Presence::Required, &provenance},
    {"extensions", Presence::Required, &extension_list},
};

// Checks one entity in four steps: key set, common fields, common texts, and the fields of its
// kind. The key set comes first, so the list of common texts can be shared by all kinds: a
// timezone on a building has already been refused as unknown before the texts are reached.
SnapshotResult<> entity(const EntityKind& kind, const Value& value) {
  if (auto keys = check_allowed_keys(value, kind.required, kind.optional); !keys) return keys;
  if (auto common = check_fields(value, kEntityCommonFields); !common) return common;
  for (const std::string_view key : kCommonTextKeys) {
    // Absence is fine at this point, because the key check has already demanded the texts that the
    // kind requires.
    if (!value.contains(key)) continue;
    if (auto text = require_nonblank_text(value, key); !text) return text;
  }
  return check_fields(value, kind.fields);
}

// ---------------------------------------------------------------------------
// Metadata.

SnapshotResult<> title(const Value& value) {
  // The test is for emptiness and does not ask is_blank, so it is looser than nonblank_text.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return fail("title");
  return {};
}
SnapshotResult<> locale(const Value& value) {
  // Length is counted in bytes: "en" passes and "e" does not. The form of the locale is not
  // examined further.
  if (!value.is_string() || value.get_ref<const std::string&>().size() < 2) return fail("locale");
  return {};
}
SnapshotResult<> display_unit(const Value& value) {
  if (!value.is_string() || !is_display_unit(value.get_ref<const std::string&>())) {
    return fail("display unit");
  }
  return {};
}
SnapshotResult<> property_program(const Value& value) {
  if (!value.is_string() || !is_property_program(value.get_ref<const std::string&>())) {
    return fail("property program");
  }
  return {};
}

// After `projectId` and `ownerId`, which depend on the request.
constexpr FieldRule kMetadataFields[] = {
    {"title", Presence::Required, &title},
    {"locale", Presence::Required, &locale},
    {"displayUnitPreference", Presence::Required, &display_unit},
    {"propertyProgram", Presence::Required, &property_program},
    {"createdAt", Presence::Required, &timestamp},
    {"updatedAt", Presence::Required, &timestamp},
    {"provenance", Presence::Required, &provenance},
    {"extensions", Presence::Required, &extension_list},
    {"organizationId", Presence::WhenPresent, &any_value},
};

// Needs the owner and project of the request, which a Rule cannot receive; that is why these two
// members are compared by hand and the rest goes through the field table.
SnapshotResult<> metadata(const Value& value, std::string_view owner_id,
                          std::string_view project_id) {
  if (auto keys = check_allowed_keys(value, kMetadataRequired, kMetadataOptional); !keys) {
    return keys;
  }
  // The key check above guarantees that the member exists. It must equal the requested project's
  // id byte for byte.
  const Value& project = value.at("projectId");
  if (!project.is_string() || project.get_ref<const std::string&>() != project_id) {
    return fail("project id");
  }
  // An absent ownerId passes; a text must equal the requested owner.
  if (const auto owner = value.find("ownerId"); owner != value.end() && owner->is_string() &&
                                                owner->get_ref<const std::string&>() != owner_id) {
    return fail("owner id");
  }
  return check_fields(value, kMetadataFields);
}

}  // namespace

SnapshotResult<> check_exact_keys(const Value& object, Keys keys) {
  return check_allowed_keys(object, keys, kNone);
}

// Each key of the object has to be in one of the two lists, and the required ones are counted on
// the way. With three required keys, an object holding two of them and one optional key counts 2
// and fails as missing a key. An unknown key is reported first, even when a required one is
// missing too. The lists must not repeat a key, or the count could not reach their size.
SnapshotResult<> check_allowed_keys(const Value& object, Keys required, Keys optional) {
  if (!object.is_object()) return fail("not an object");
  std::size_t required_seen = 0;
  for (auto entry = object.begin(); entry != object.end(); ++entry) {
    if (contains(required, entry.key())) {
      ++required_seen;
    } else if (!contains(optional, entry.key())) {
      return fail("unknown key");
    }
  }
  // Object keys are unique, so counting the required ones finds a missing one.
  if (required_seen != required.size()) return fail("missing key");
  return {};
}

// Usable on an object whose keys have not been checked: it tests for the object and the member
// itself.
SnapshotResult<> require_nonblank_text(const Value& object, std::string_view key) {
  if (!object.is_object()) return fail("not an object");
  const auto found = object.find(key);
  if (found == object.end()) return fail("missing key");
  return nonblank_text(*found);
}

// With `positive`, zero fails as well as negative values. The smallest positive length that passes
// is 0.000001, whose six places just meet the limit; 1.2500001 has seven and is refused.
SnapshotResult<> check_metric_number(const Value& value, bool positive) {
  if (auto checked = finite_number(value); !checked) return checked;
  if (positive && !(as_double(value) > 0.0)) return fail("not positive");
  if (!fraction_digits_within(value, 6)) return fail("decimal places");
  return {};
}

// An empty range leaves the size of the angle open; finiteness and the limit of nine decimal
// places hold either way. Both ends of a given range pass.
SnapshotResult<> check_angular_number(const Value& value, std::optional<ClosedRange> range) {
  if (auto checked = finite_number(value); !checked) return checked;
  if (range) {
    const double d = as_double(value);
    if (!(d >= range->min && d <= range->max)) return fail("angle range");
  }
  if (!fraction_digits_within(value, 9)) return fail("decimal places");
  return {};
}

SnapshotResult<> check_vector(const Value& value, int dimension, std::optional<int> decimal_places,
                              bool positive) {
  // A dimension other than 2 is treated as 3. The exact key check then refuses both a missing and
  // a surplus component.
  const Keys keys = dimension == 2 ? Keys(kVector2Keys) : Keys(kVector3Keys);
  if (auto exact = check_exact_keys(value, keys); !exact) return exact;
  for (const std::string_view key : keys) {
    // The iterator can be dereferenced untested because the key check has just proved that the
    // component exists.
    const Value& component = *value.find(key);
    if (auto checked = finite_number(component); !checked) return checked;
    if (positive && !(as_double(component) > 0.0)) return fail("not positive");
    if (decimal_places && !fraction_digits_within(component, *decimal_places)) {
      return fail("decimal places");
    }
  }
  return {};
}

SnapshotResult<> check_text_list(const Value& value) { return array_of<&nonblank_text>(value); }

// Counts the decimal places of the number's shortest decimal text, not of its exact binary value,
// so 0.1 has one place. A computed sum such as 0.30000000000000004 has seventeen and fails a limit
// of six, so authors must round before they write. Expects a finite number.
bool fraction_digits_within(const Value& number, int limit) {
  if (!number.is_number()) return false;
  // Integer forms have no decimal places, so they fit each limit from zero up.
  if (json::number_form(number) != json::NumberForm::Double) return limit >= 0;
  // The shortest text that reads back as the same double, whichever notation.
  std::array<char, 64> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), number.get<double>());
  if (written.ec != std::errc()) return false;
  std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));

  // to_chars may choose scientific notation, so the exponent is split off and counted in:
  // 0.00000015 is written as 1.5e-07, with one place in the significand and an exponent of -7,
  // which makes 1 + 7 = 8 places.
  std::int64_t exponent = 0;
  std::string_view significand = text;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    significand = text.substr(0, e);
    std::string_view digits = text.substr(e + 1);
    // from_chars reads a leading minus sign but not a plus sign, which to_chars writes for
    // positive exponents.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int32_t parsed = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // The whole exponent must have been read; a leftover character makes the count unreliable, and
    // the number is refused.
    if (digits.empty() || read.ec != std::errc() || read.ptr != digits.data() + digits.size()) {
      return false;
    }
    exponent = parsed;
  }
  std::int64_t places = 0;
  if (const auto dot = significand.find('.'); dot != std::string_view::npos) {
    // For 12.125 the text has six characters with the point at index 2, which gives 6 - 2 - 1 = 3
    // places.
    places = static_cast<std::int64_t>(significand.size() - dot - 1);
  }
  // A positive exponent moves the point to the right and uses up places: 1.25e+20 gives 2 - 20 =
  // -18, which is raised to 0.
  return std::max<std::int64_t>(places - exponent, 0) <= limit;
}

// Applies the rules that validate_snapshot applies to each entity. The order of ids and the final
// key walk belong to the whole snapshot and are not part of this check.
SnapshotResult<> validate_entity(std::string_view collection, const Value& value) {
  const EntityKind* kind = find_kind(collection);
  if (kind == nullptr) return fail("unknown collection");
  return entity(*kind, value);
}

// Reads the collection's name from the payload's "collection" member and the entity from the
// member named by `key`. The name is compared with the known collections last, so a payload with
// an unknown name and no entity is reported as missing a key.
SnapshotResult<> validate_collection_entity(const Value& payload, std::string_view key) {
  if (!payload.is_object()) return fail("not an object");
  const auto collection = payload.find("collection");
  if (collection == payload.end() || !collection->is_string()) return fail("unknown collection");
  const auto found = payload.find(key);
  if (found == payload.end()) return fail("missing key");
  return validate_entity(collection->get_ref<const std::string&>(), *found);
}

// Goes from the outside inwards: root keys, version, array types, metadata, entities, and last the
// key walk over the whole tree. Each step relies on the ones before it, so the look-ups by key
// need no test of their own. Errors name the broken rule but not the place where it was broken.
SnapshotResult<> validate_snapshot(const Value& snapshot, std::string_view owner_id,
                                   std::string_view project_id, ForbiddenKeys keys) {
  if (auto keys = check_exact_keys(snapshot, kRootKeys); !keys) return keys;
  const Value& version = snapshot.at("schemaVersion");
  // The version must be in unsigned integer form: 2 passes, 2.0 and "2" do not. The form is tested
  // before the value is read as an unsigned integer.
  if (!version.is_number() || json::number_form(version) != json::NumberForm::Unsigned ||
      version.get<std::uint64_t>() != 2) {
    return fail("schema version");
  }
  for (const std::string_view collection : kCollectionKeys) {
    // Dereferenced without a test, so each name in kCollectionKeys must also be in kRootKeys.
    if (!snapshot.find(collection)->is_array()) return fail("not an array");
  }
  if (auto checked = metadata(snapshot.at("metadata"), owner_id, project_id); !checked) {
    return checked;
  }
  for (const EntityKind& kind : kEntityKinds) {
    // Starts anew for each collection, so ids are compared within a collection and the same id may
    // occur in two of them.
    const std::string* previous_id = nullptr;
    for (const Value& element : *snapshot.find(kind.collection)) {
      // Must come before the id is read below, since it proves that the element is an object with
      // a string id.
      if (auto checked = entity(kind, element); !checked) return checked;
      const std::string& id = element.find("id")->get_ref<const std::string&>();
      // std::string compares as unsigned bytes; a proper prefix sorts first.
      if (previous_id != nullptr && !(*previous_id < id)) return fail("id order");
      // The pointer leads into the snapshot, which is not changed here, so it stays valid for the
      // next round. The strict comparison above also refuses duplicates: L1 followed by L1 fails,
      // and so does "a" followed by "B", because upper-case letters have the smaller byte values.
      previous_id = &id;
    }
  }
  // Spares a second walk over the whole tree when the caller does it; extension values have been
  // searched already in either case.
  if (keys == ForbiddenKeys::CheckedByCaller) return {};
  return no_forbidden_keys(snapshot);
}

}  // namespace vk::spatial
