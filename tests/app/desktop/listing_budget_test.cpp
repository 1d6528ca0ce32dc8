// The budget for document listings in flight: what a listing holds, who
// waits, in which order, what a listing that cannot get its turn is told,
// and each window's budget of its own.
#include "app/desktop/listing_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/documents.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// Reservations that do not fit wait, and are served in the order they came
// as leases end, one that would fit included; one larger than the budget
// takes all of it. A lease gives its share back when it goes.
TEST(ListingBudget, ReservationsWaitTheirTurnInOrder) {
  ListingBudget budget(100, testing::kHangBound);
  auto first = budget.reserve(60);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget.held(), 60U);

  std::mutex mutex;
  std::vector<std::size_t> served;
  std::vector<ListingBudget::Lease> leases;
  auto reserve = [&](std::size_t bytes) {
    auto lease = budget.reserve(bytes);
    std::lock_guard<std::mutex> lock(mutex);
    served.push_back(lease ? lease->bytes() : 0);
    if (lease) leases.push_back(std::move(*lease));
  };
  std::thread whole([&] { reserve(500); });
  ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 1; }));
  std::thread small([&] { reserve(10); });
  ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 2; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(served.empty());
  }
  first.reset();
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !served.empty();
  }));
  testing::join_within(whole, "the reservation of the whole budget");
  EXPECT_EQ(budget.held(), 100U);
  EXPECT_EQ(budget.waiting(), 1U);
  {
    std::lock_guard<std::mutex> lock(mutex);
    leases.clear();
  }
  testing::join_within(small, "the small reservation");
  EXPECT_EQ(served, (std::vector<std::size_t>{100, 10}));
  EXPECT_EQ(budget.held(), 10U);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(leases.front().grow_to(30));
  }
  EXPECT_EQ(budget.held(), 30U);
  leases.clear();
  EXPECT_EQ(budget.held(), 0U);
}

// One that waits past the bound is refused and leaves the line: the one
// behind it goes as soon as it fits.
TEST(ListingBudget, AReservationThatWaitsTooLongIsRefused) {
  ListingBudget budget(100, 50ms);
  auto held = budget.reserve(100);
  ASSERT_TRUE(held);
  EXPECT_FALSE(budget.reserve(1));
  EXPECT_EQ(budget.waiting(), 0U);
  held.reset();
  EXPECT_TRUE(budget.reserve(100));
}

// A lease that grows gives back what it holds and waits in line for the
// new size (so two growing leases never wait for each other), refused, then
// holding nothing, when the wait runs out.
TEST(ListingBudget, ALeaseGrowsOnlyWithinTheBudget) {
  ListingBudget budget(100, 0ms);
  auto lease = budget.reserve(30);
  auto other = budget.reserve(50);
  ASSERT_TRUE(lease && other);
  EXPECT_TRUE(lease->grow_to(50));
  EXPECT_EQ(budget.held(), 100U);
  EXPECT_FALSE(lease->grow_to(60));
  EXPECT_EQ(lease->bytes(), 0U);
  EXPECT_EQ(budget.held(), 50U);
  other.reset();
  EXPECT_TRUE(lease->grow_to(60));
  EXPECT_EQ(budget.held(), 60U);
}

// An exit does not wait for the listings waiting their turn: a reservation
// that would wait far longer than a hang ends once stop is requested, and
// the listing is told why.
TEST(ListingBudget, AnExitEndsTheWaits) {
  testing::TempDir dir;
  std::ofstream(dir / "a.json") << "\"a\"";
  ListingBudget budget(100, std::chrono::hours(1));
  auto held = budget.reserve(100);
  ASSERT_TRUE(held);
  std::stop_source exit;
  std::optional<bool> reserved;
  std::optional<std::string> listed;
  std::thread reservation([&] { reserved = budget.reserve(1, exit.get_token()).has_value(); });
  std::thread listing([&] {
    auto list = json_document_list(dir.path(), false, budget, exit.get_token());
    listed = list ? std::string("a listing") : list.error();
  });
  ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 2; }));
  exit.request_stop();
  testing::join_within(reservation, "a reservation waiting at the exit");
  testing::join_within(listing, "a listing waiting at the exit");
  EXPECT_EQ(reserved, false);
  EXPECT_EQ(listed, std::string(kListingsStopped));
  EXPECT_EQ(budget.waiting(), 0U);
}

void write_file(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// A listing reserves its largest document before it hands anything on, and
// gives it back when it goes; a listing that cannot get its turn is refused
// with a sentence saying so, before it has begun.
TEST(ListingBudget, AListingHoldsItsLargestDocumentUntilItGoes) {
  testing::TempDir dir;
  write_file(dir / "a.json", 4000);
  write_file(dir / "b.json", 9000);
  write_file(dir / "c.txt", 50000);
  ListingBudget budget(10000, 50ms);
  auto first = json_document_list(dir.path(), false, budget);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget.held(), 9000U);
  const auto refused = json_document_list(dir.path(), false, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooManyListings);
  std::string text;
  for (std::string piece = (*first)->next(); !piece.empty(); piece = (*first)->next()) {
    text += piece;
  }
  EXPECT_EQ(text.size(), 4000U + 9000U + 2 * 2 + 3);
  first->reset();
  EXPECT_EQ(budget.held(), 0U);
  EXPECT_TRUE(json_document_list(dir.path(), false, budget));
}

// A document that grows once its listing has begun is read only once the
// listing holds its new size: while the budget has no room for it, it is
// skipped, and the listings never hold more than the budget together.
TEST(ListingBudget, ADocumentThatGrowsIsReadOnlyWithinTheBudget) {
  testing::TempDir dir;
  write_file(dir / "a.json", 10);
  ListingBudget budget(100, 0ms);
  const auto list = [&](std::size_t other) {
    auto holder = budget.reserve(other);
    auto listing = json_document_list(dir.path(), false, budget);
    EXPECT_TRUE(listing);
    if (!listing) return std::string();
    EXPECT_EQ(budget.held(), other + 10);
    write_file(dir / "a.json", 80);
    std::string text;
    for (std::string piece = (*listing)->next(); !piece.empty(); piece = (*listing)->next()) {
      EXPECT_LE(budget.held(), 100U);
      text += piece;
    }
    write_file(dir / "a.json", 10);
    return text;
  };
  EXPECT_EQ(list(50), "[]");
  EXPECT_EQ(list(20), "[\"" + std::string(80, 'x') + "\"]");
  EXPECT_EQ(budget.held(), 0U);
}

// Each window's listings hold only that window's budget: a window whose
// listings fill it (their page takes nothing) delays no other window's, and
// its own next one waits as before, while a lease holds the budget.
TEST(ListingBudget, OneWindowsListingsNeverHoldAnothers) {
  WindowListingBudgets budgets(100, 50ms);
  auto stuck = budgets.of("stuck")->reserve(100);
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(budgets.of("stuck")->reserve(1));
  auto main = budgets.of("main")->reserve(100);
  ASSERT_TRUE(main);
  EXPECT_EQ(budgets.held(), 200U);

  main.reset();
  EXPECT_EQ(budgets.of("other")->held(), 0U);
  EXPECT_EQ(budgets.held(), 100U);
  EXPECT_FALSE(budgets.of("stuck")->reserve(1));
  stuck.reset();
  EXPECT_TRUE(budgets.of("stuck")->reserve(100));
}

}  // namespace
}  // namespace vk::app
