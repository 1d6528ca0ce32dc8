// The program's budget for document listings in flight: what a listing
// holds, who waits, in which order, and what a listing that cannot get its
// turn is told.
#include "app/desktop/listing_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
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
    leases.front().grow_to(30);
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

}  // namespace
}  // namespace vk::app
