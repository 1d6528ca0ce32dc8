/*
 * Creates, lists and reads an owner's projects for the interface and answers in JSON. A command
 * reads its arguments, admits the caller's window, checks the values and only then locks the
 * state; the store lock is taken inside that hold, so the order is state first, store second. A
 * create first looks for an earlier identical request, then makes and wraps a key, then inserts
 * project and envelope together. Each command starts from a kLocked outcome, which stands when the
 * state holds no repository, and sends its answer after the locks are released.
 */
#include "spatial/projects.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/secret_bytes.hpp"
#include "crypto/crypto.hpp"
#include "framework/value_reader.hpp"
#include "json/text_rules.hpp"
#include "spatial/spatial_state.hpp"
#include "store/column_reader.hpp"
#include "store/project_queries.hpp"
#include "store/transaction.hpp"

namespace vk::spatial {
namespace {

using framework::field;
using framework::Presence;
using framework::read_optional_text_value;
using framework::read_text_value;
using store::StoreError;
using store::StoreErrorKind;
using store::StoreResult;

using CreateInput = SpatialProjectCreateInput;
// The entries' order is also that of the array form, so moving one changes which value lands in
// which field. Reading settles the types alone; the values are judged later by
// validate_project_create_input.
constexpr auto kCreateInputSpec = framework::record_spec(
    "SpatialProjectCreateInput", field<&CreateInput::project_id, read_text_value>("projectId"),
    field<&CreateInput::owner_id, read_text_value>("ownerId"),
    field<&CreateInput::organization_id, read_optional_text_value>("organizationId",
                                                                   Presence::Optional),
    field<&CreateInput::title, read_text_value>("title"),
    field<&CreateInput::property_program, read_text_value>("propertyProgram"),
    field<&CreateInput::locale, read_text_value>("locale"),
    field<&CreateInput::display_unit, read_text_value>("displayUnit"),
    field<&CreateInput::created_at, read_text_value>("createdAt"));

// Two limits, because bytes and characters part ways beyond ASCII: 201 plain letters fit the bytes
// but break the character limit, while 129 characters of four bytes each take 516 bytes and break
// this one.
constexpr std::size_t kTitleMaxBytes = 512;
constexpr std::size_t kTitleMaxChars = 200;

// Characters are Unicode scalar values; the text is known to be well-formed.
std::size_t count_scalar_values(std::string_view text) noexcept {
  // Counts the bytes that do not continue a character. A UTF-8 continuation byte has the form
  // 10xxxxxx, so masking it with C0 gives 80. For the two bytes C3 A9 of one accented letter, C3
  // gives C0 and counts, A9 gives 80 and does not, so the result is 1.
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
  }
  return count;
}

bool is_project_title(std::string_view title) noexcept {
  // Also refuses ill-formed UTF-8, which the other checks then need not fear.
  if (contains_control_char(title)) return false;
  if (title.size() > kTitleMaxBytes) return false;
  if (count_scalar_values(title) > kTitleMaxChars) return false;
  return !is_blank(title);
}

// A fresh project key, wrapped at once; the key itself is wiped when this
// returns, whatever the outcome.
SpatialResult<ProjectKeyEnvelope> make_first_envelope(const SpatialRepository& repository,
                                                      const SpatialProjectCreateInput& input) {
  auto project_key = crypto::random_secret(kKeySize);
  if (!project_key || project_key->size() != kKeySize) return unexpected(kIntegrity);
  // The project id goes into the wrapping, and replay_existing_project passes the same id to the
  // unwrap, so the envelope must be stored under the id used here.
  auto wrapped =
      wrap_project_key(repository.root_key.span(), input.project_id, project_key->span());
  if (!wrapped) return unexpected(map_key_error(wrapped.error()));
  ProjectKeyEnvelope envelope;
  envelope.project_id = input.project_id;
  // create_project refuses an envelope of any other version, so the two places must agree.
  envelope.key_version = kWrittenKeyVersion;
  envelope.wrapping_algorithm = std::string(kWrappingAlgorithm);
  envelope.nonce.assign(wrapped->nonce.begin(), wrapped->nonce.end());
  envelope.ciphertext.assign(wrapped->ciphertext.begin(), wrapped->ciphertext.end());
  // The time comes from the request, not from a clock, so the envelope and the project row carry
  // the same creation time.
  envelope.created_at = input.created_at;
  return envelope;
}

// Answers an identical repeat with the stored project and otherwise creates it. The look-up and
// the insert take the store lock separately, so another request can slip in between; a Conflict
// from the insert therefore leads to a second look-up and not straight to a failure.
SpatialResult<SpatialProject> create_or_replay(const SpatialRepository& repository,
                                               const SpatialProjectCreateInput& input) {
  auto existing = replay_existing_project(repository, input);
  if (!existing) return unexpected(existing.error());
  if (*existing) return std::move(**existing);

  // The key is made only once the look-up has found nothing, so a plain repeat makes no new key
  // and leaves the stored envelope as it is.
  auto envelope = make_first_envelope(repository, input);
  if (!envelope) return unexpected(envelope.error());
  auto created = create_project(*repository.store, input, *envelope);
  if (created) return std::move(*created);
  if (created.error().kind() != StoreErrorKind::Conflict)
    return unexpected(spatial_error_from_store(created.error()));
  // The id was taken between the replay check and the insert: by an
  // identical request, which makes this one a replay, or by anything else.
  auto raced = replay_existing_project(repository, input);
  if (!raced) return unexpected(raced.error());
  // The insert met a conflict, yet the owner sees no such project: the row may be another owner's,
  // deleted or still hidden. The caller learns of the conflict and nothing more.
  if (!*raced) return unexpected(kConflict);
  // The other request's row stands, and the envelope made above is dropped without having been
  // stored.
  return std::move(**raced);
}

// The text argument `key`, or the rejection already sent.
std::optional<std::string> text_arg(framework::Invocation& invocation, std::string_view key) {
  auto read = framework::required_arg<std::string>(invocation, key);
  if (!read) {
    framework::reject_parameter_error(invocation, read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

}  // namespace

Expected<SpatialProjectCreateInput, std::string> visit_project_create_input(
    const json::Value& value) {
  return framework::read_record(value, kCreateInputSpec);
}

SpatialResult<void> validate_project_create_input(const SpatialProjectCreateInput& input) {
  // An absent organization id passes, while a present one must be safe text like the owner id. The
  // same kValidation comes back whichever check failed, so the error does not tell the field.
  const bool valid = is_identifier(input.project_id) && is_safe_text(input.owner_id) &&
                     (!input.organization_id || is_safe_text(*input.organization_id)) &&
                     is_project_title(input.title) && is_property_program(input.property_program) &&
                     is_locale_tag(input.locale) && is_display_unit(input.display_unit) &&
                     is_rfc3339_timestamp(input.created_at);
  if (!valid) return unexpected(kValidation);
  return {};
}

bool project_matches_create_input(const SpatialProject& project,
                                  const SpatialProjectCreateInput& input) noexcept {
  // The creation time takes part, so a client that retries must send its first createdAt again. A
  // repeat with a fresh time counts as a different request and ends as a conflict in
  // replay_existing_project.
  return project.id == input.project_id && project.owner_id == input.owner_id &&
         store::optional_text_eq(project.organization_id, input.organization_id) &&
         project.title == input.title && project.property_program == input.property_program &&
         project.locale == input.locale && project.display_unit == input.display_unit &&
         project.created_at == input.created_at;
}

StoreResult<std::optional<ProjectKeyEnvelope>> load_visible_current_envelope(
    const SpatialRepository& repository, std::string_view owner_id, std::string_view project_id) {
  auto hold = store::lock_repository_store(*repository.store);
  return store::load_visible_current_envelope(*hold, owner_id, project_id);
}

SpatialResult<std::optional<SpatialProject>> replay_existing_project(
    const SpatialRepository& repository, const SpatialProjectCreateInput& input) {
  std::optional<SpatialProject> project;
  {
    // The block ends this hold before load_visible_current_envelope below takes the store lock for
    // itself.
    auto hold = store::lock_repository_store(*repository.store);
    auto loaded = store::load_visible_project(*hold, input.owner_id, input.project_id);
    if (!loaded) return unexpected(spatial_error_from_store(loaded.error()));
    project = std::move(*loaded);
  }
  // An empty optional is a success with nothing found, which create_or_replay takes as leave to
  // create.
  if (!project) return std::optional<SpatialProject>();
  if (!project_matches_create_input(*project, input)) return unexpected(kConflict);
  auto envelope = load_visible_current_envelope(repository, input.owner_id, input.project_id);
  if (!envelope) return unexpected(spatial_error_from_store(envelope.error()));
  // create_project commits a project and its envelope together, so a project found without one is
  // answered as an integrity failure, not as absent.
  if (!*envelope) return unexpected(kIntegrity);
  const ProjectKeyEnvelope& current = **envelope;
  // Proves the stored key still opens; the key is wiped as this statement ends.
  if (auto opened = unwrap_project_key(repository.root_key.span(), input.project_id,
                                       static_cast<std::uint64_t>(current.key_version),
                                       current.nonce, current.ciphertext);
      !opened)
    return unexpected(map_key_error(opened.error()));
  // Reached only after the envelope has opened, so a repeat is not answered with success for a
  // project whose key cannot be used.
  return project;
}

StoreResult<SpatialProject> create_project(store::LocalStore& store,
                                           const SpatialProjectCreateInput& input,
                                           const ProjectKeyEnvelope& envelope) {
  // Only the id and the version are compared; nonce and ciphertext are not looked at here.
  if (envelope.project_id != input.project_id || envelope.key_version != kWrittenKeyVersion)
    return unexpected(StoreError::make(StoreErrorKind::Invalid, store::msg::kEnvelopeMismatch));
  auto hold = store::lock_repository_store(store);
  // Declared after the store hold and so destroyed before it: when an early return below abandons
  // the transaction, it ends while the lock is still held.
  auto transaction = store::Transaction::begin_deferred(*hold);
  if (!transaction) return unexpected(std::move(transaction.error()));
  if (auto inserted = store::insert_project(*hold, input); !inserted)
    return unexpected(std::move(inserted.error()));
  if (auto inserted = store::insert_key_envelope(*hold, envelope); !inserted)
    return unexpected(std::move(inserted.error()));
  // Read inside the transaction, which sees its own uncommitted rows. The answer thus has the
  // columns that the input lacks, such as the update time, and a row that cannot be read back
  // prevents the commit.
  auto stored = store::load_project(*hold, input.owner_id, input.project_id);
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored)
    return unexpected(StoreError::make(StoreErrorKind::NotFound, store::msg::kNotFound));
  if (auto committed = transaction->commit(); !committed)
    return unexpected(std::move(committed.error()));
  return std::move(**stored);
}

void spatial_project_create(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  // Argument errors come before the window check and the window check before the value check, so
  // the first of the three to fail decides the answer.
  auto input = framework::required_arg<SpatialProjectCreateInput>(invocation, "input");
  if (!input) return framework::reject_parameter_error(invocation, input.error());
  if (!admit_main_caller(invocation, caller->window)) return;
  if (auto valid = validate_project_create_input(*input); !valid)
    return reject_spatial(invocation, valid.error());
  SpatialResult<SpatialProject> outcome = unexpected(kLocked);
  {
    auto hold = lock_spatial_state(*caller->state);
    // The hold guards an optional repository: the first star reaches the optional, the second the
    // repository in it.
    if (hold->has_value()) outcome = create_or_replay(**hold, *input);
  }
  if (!outcome) return reject_spatial(invocation, outcome.error());
  std::string out;
  write_project_json(out, *outcome);
  std::move(invocation.responder()).resolve(std::move(out));
}

void spatial_project_list(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  auto owner_id = text_arg(invocation, "ownerId");
  if (!owner_id) return;
  if (!admit_main_caller(invocation, caller->window)) return;
  // An owner id that a create would refuse is refused here too, before any lock or query.
  if (!is_safe_text(*owner_id)) return reject_spatial(invocation, kValidation);
  SpatialResult<std::string> outcome = unexpected(kLocked);
  {
    auto hold = lock_spatial_state(*caller->state);
    if (hold->has_value()) {
      auto store_hold = store::lock_repository_store(*(*hold)->store);
      auto projects = store::list_visible_projects(*store_hold, *owner_id);
      if (projects) {
        // No projects give [] and two give [{...},{...}]: a comma goes before each entry but the
        // first. This works because write_project_json appends to the text and does not clear it.
        std::string out = "[";
        for (std::size_t i = 0; i < projects->size(); ++i) {
          if (i != 0) out += ',';
          write_project_json(out, (*projects)[i]);
        }
        out += ']';
        outcome = std::move(out);
      } else {
        outcome = unexpected(spatial_error_from_store(projects.error()));
      }
    }
  }
  if (!outcome) return reject_spatial(invocation, outcome.error());
  std::move(invocation.responder()).resolve(std::move(*outcome));
}

void spatial_project_get(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  auto owner_id = text_arg(invocation, "ownerId");
  if (!owner_id) return;
  auto project_id = text_arg(invocation, "projectId");
  if (!project_id) return;
  if (!admit_main_caller(invocation, caller->window)) return;
  if (!is_safe_text(*owner_id) || !is_identifier(*project_id))
    return reject_spatial(invocation, kValidation);
  // Holds one of three endings: an error, an empty optional for a project the owner cannot see, or
  // the project.
  SpatialResult<std::optional<SpatialProject>> outcome = unexpected(kLocked);
  {
    auto hold = lock_spatial_state(*caller->state);
    if (hold->has_value()) {
      auto store_hold = store::lock_repository_store(*(*hold)->store);
      auto loaded = store::load_visible_project(*store_hold, *owner_id, *project_id);
      if (loaded) {
        outcome = std::move(*loaded);
      } else {
        outcome = unexpected(spatial_error_from_store(loaded.error()));
      }
    }
  }
  if (!outcome) return reject_spatial(invocation, outcome.error());
  std::string out;
  // Absence is a successful answer, the JSON text null, so the interface can tell it from a
  // rejection.
  if (*outcome) {
    write_project_json(out, **outcome);
  } else {
    out = "null";
  }
  std::move(invocation.responder()).resolve(std::move(out));
}

}  // namespace vk::spatial
