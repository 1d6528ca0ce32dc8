// The keyring back end against a real Secret Service: each test runs in its
// own session bus and gnome-keyring daemon (tests/support/keyring_session).
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/credential_text.hpp"
#include "platform/posix/keyring_credential_store.hpp"
#include "support/credential_reads.hpp"
#include "support/hex_bytes.hpp"
#include "support/keyring.hpp"

namespace vk::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kService = "com.velkor.orvane.test";

using vk::testing::bytes_of;
using vk::testing::outcome;

class KeyringStore : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so outside a private session
  // no test reads or writes a keyring.
  void SetUp() override {
    ASSERT_TRUE(testing::in_keyring_session()) << testing::kNotInKeyringSession;
  }
  KeyringCredentialStore store_;
};

TEST_F(KeyringStore, RoundTripsRawBytesAndUtf16Text) {
  std::array<std::uint8_t, 32> key{};
  // The cast keeps the low byte: i = 7 gives 270, stored as 14. As 37 is odd, the 32 results all
  // differ, so swapped or shifted bytes would show up in the comparison.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  key[0] = 0x00;  // embedded zero bytes and high bytes survive as they are
  key[31] = 0xFF;
  // The escapes are UTF-8 sequences of two, three and four bytes; the four-byte one needs a
  // surrogate pair in UTF-16.
  auto encoded = encode_credential_text("\xC3\x84rger \xE2\x9C\x93 \xF0\x9F\x99\x82 \"quoted\"");
  ASSERT_TRUE(encoded);
  const std::vector<std::uint8_t> text(encoded->data(), encoded->data() + encoded->size());

  ASSERT_TRUE(store_.write(kService, "raw-key", key));
  ASSERT_TRUE(store_.write(kService, "text-value", text));
  // The same account name under a second service must be an entry of its own: the reads below
  // expect the key from one and this text from the other.
  ASSERT_TRUE(store_.write("com.velkor.orvane.other", "raw-key", text));

  auto read_key = store_.read(kService, "raw-key");
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // an entry exists. Both must hold before the double dereference.
  ASSERT_TRUE(read_key && read_key->has_value());
  EXPECT_EQ(bytes_of(**read_key), std::vector<std::uint8_t>(key.begin(), key.end()));
  auto read_text = store_.read(kService, "text-value");
  ASSERT_TRUE(read_text && read_text->has_value());
  EXPECT_EQ(bytes_of(**read_text), text);
  EXPECT_EQ(decode_credential_text((*read_text)->span())->view(),
            "\xC3\x84rger \xE2\x9C\x93 \xF0\x9F\x99\x82 \"quoted\"");
  auto other = store_.read("com.velkor.orvane.other", "raw-key");
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ(bytes_of(**other), text);

  // A second store (as a later run would have) sees the same entries.
  KeyringCredentialStore later;
  auto again = later.read(kService, "raw-key");
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(bytes_of(**again), std::vector<std::uint8_t>(key.begin(), key.end()));
}

TEST_F(KeyringStore, OverwriteReplacesAndDeleteRemoves) {
  // outcome folds a read into one string: the stored text, "missing" for no entry, or "failure"
  // when the read itself failed.
  EXPECT_EQ(outcome(store_, kService, "entry"), "missing");
  // Removing an absent entry is a success that reports Missing, not an error.
  EXPECT_EQ(*store_.remove(kService, "entry"), CredentialDeleted::Missing);

  ASSERT_TRUE(store_.write(kService, "entry", testing::text_bytes("first, longer value")));
  // The second value is shorter than the first, so any tail left from the old one would be
  // noticed.
  ASSERT_TRUE(store_.write(kService, "entry", testing::text_bytes("second")));
  // This entry shares the service name, so a removal that matched on the service alone would take
  // it as well.
  ASSERT_TRUE(store_.write(kService, "neighbour", testing::text_bytes("kept")));
  EXPECT_EQ(outcome(store_, kService, "entry"), "second");

  EXPECT_EQ(*store_.remove(kService, "entry"), CredentialDeleted::Deleted);
  EXPECT_EQ(outcome(store_, kService, "entry"), "missing");
  EXPECT_EQ(*store_.remove(kService, "entry"), CredentialDeleted::Missing);
  EXPECT_EQ(outcome(store_, kService, "neighbour"), "kept");

  // An empty value is a value.
  ASSERT_TRUE(store_.write(kService, "empty", {}));
  // has_value must be true here even though there are no bytes, which keeps an empty entry
  // distinct from a missing one.
  auto empty = store_.read(kService, "empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(KeyringStore, ValuesOverTheSizeLimitFailBeforeAnythingIsWritten) {
  const std::vector<std::uint8_t> at_limit(kDefaultCredentialSizeLimit, 0x41);
  const std::vector<std::uint8_t> over_limit(kDefaultCredentialSizeLimit + 1, 0x42);
  // The limit is inclusive. The two fill bytes differ, so the read after the refused write shows
  // which value is stored.
  ASSERT_TRUE(store_.write(kService, "big", at_limit));
  EXPECT_FALSE(store_.write(kService, "big", over_limit));
  EXPECT_EQ(bytes_of(**store_.read(kService, "big")), at_limit);
  EXPECT_FALSE(store_.write(kService, "never", over_limit));
  EXPECT_EQ(outcome(store_, kService, "never"), "missing");

  // The limit belongs to each store: with 4, "four" fits and "fives", at 5 bytes, is refused and
  // leaves the earlier value in place.
  KeyringCredentialStore small({.size_limit = 4});
  EXPECT_TRUE(small.write(kService, "small", testing::text_bytes("four")));
  EXPECT_FALSE(small.write(kService, "small", testing::text_bytes("fives")));
  EXPECT_EQ(outcome(small, kService, "small"), "four");
}

TEST_F(KeyringStore, NamesTheBusCannotCarryFail) {
  // The explicit length of 7 keeps the NUL and the letters after it; built from the bare literal,
  // the string would end at "acc".
  const std::string with_nul("acc\0unt", 7);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  const std::string not_utf8("\xC3\x28");
  for (const auto& name : {with_nul, not_utf8}) {
    EXPECT_FALSE(store_.write(kService, name, testing::text_bytes("x")));
    EXPECT_FALSE(store_.read(kService, name));
    // Here the bad name is the service, while the two calls above pass it as the account, so both
    // positions are covered.
    EXPECT_FALSE(store_.remove(name, "account"));
  }
}

TEST_F(KeyringStore, AStoppedDaemonIsAFailureNeverAMissingEntry) {
  ASSERT_TRUE(store_.write(kService, "present", testing::text_bytes("value")));
  // Proves the entry is readable beforehand, so that the failures below come from the stopped
  // daemon.
  ASSERT_EQ(outcome(store_, kService, "present"), "value");
  ASSERT_TRUE(testing::stop_keyring_daemon());

  EXPECT_EQ(outcome(store_, kService, "present"), "failure");
  // An absent entry must fail as well: without a daemon the store cannot know that it is absent,
  // and "missing" would be a false answer.
  EXPECT_EQ(outcome(store_, kService, "absent"), "failure");
  EXPECT_FALSE(store_.write(kService, "present", testing::text_bytes("new")));
  EXPECT_FALSE(store_.remove(kService, "present"));
  EXPECT_FALSE(store_.remove(kService, "absent"));
}

TEST_F(KeyringStore, ADaemonThatNeverAnswersIsAFailureOnceTheTimeIsUp) {
  ASSERT_TRUE(store_.write(kService, "present", testing::text_bytes("value")));
  KeyringCredentialStore impatient({.timeout = 1s});
  // SIGSTOP freezes the daemon without ending it, so requests go unanswered instead of being
  // refused at once.
  ASSERT_EQ(::kill(testing::keyring_daemon_pid(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  // Results are only collected while the daemon is frozen and are checked after SIGCONT, so it
  // runs again whatever they turn out to be.
  const auto read = outcome(impatient, kService, "present");
  const auto written = impatient.write(kService, "present", testing::text_bytes("new"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ::kill(testing::keyring_daemon_pid(), SIGCONT);
  EXPECT_EQ(read, "failure");
  EXPECT_FALSE(written);
  // Without the limit each call would wait for the bus's own 25-second
  // timeout (or for ever, on a prompt).
  EXPECT_LT(elapsed, 25s);
  // Read through the store with the default time limit: the write that timed out must not have
  // replaced the value.
  EXPECT_EQ(outcome(store_, kService, "present"), "value");
}

TEST_F(KeyringStore, ALockedKeyringIsAFailure) {
  ASSERT_TRUE(store_.write(kService, "locked-away", testing::text_bytes("value")));
  // Lock the login collection; nobody can answer the unlock prompt here, so
  // the read must end as a failure (the prompt refused, or the time limit).
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  KeyringCredentialStore impatient({.timeout = 3s});
  EXPECT_EQ(outcome(impatient, kService, "locked-away"), "failure");
  EXPECT_FALSE(impatient.write(kService, "locked-away", testing::text_bytes("other")));
  // Removal has to fail too; answering Missing would claim that the locked entry does not exist.
  EXPECT_FALSE(impatient.remove(kService, "locked-away"));
}

}  // namespace
}  // namespace vk::platform
