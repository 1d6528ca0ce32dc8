// The parts of the WebKitGTK back end that need no toolkit, without a window
// (the sanitizer build runs them): the origin rule of the application's
// scheme, the parts of a large call, the reader of a window's calls, the
// main-thread queue and the releaser of what calls brought.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/bridge/channel_protocol.hpp"
#include "framework/gtk/call_reader.hpp"
#include "framework/gtk/main_queue.hpp"
#include "framework/gtk/scheme_rule.hpp"
#include "support/eventually.hpp"

namespace vk::framework {
namespace {

TEST(GtkHeaders, OnlyTheApplicationsOriginIsAnAppUrl) {
  for (const std::string_view url :
       {"vk://localhost", "vk://localhost/", "vk://localhost/a/b.html?x#y", "vk://localhost?x",
        "vk://localhost#top"}) {
    EXPECT_TRUE(is_app_url(url)) << url;
    EXPECT_TRUE(origin_of_page(url).local) << url;
  }
  for (const std::string_view url :
       {"vk:index.html", "vk:/index.html", "vk:///index.html", "VK://localhost/", "vk://LOCALHOST/",
        "vk://localhost.evil/", "vk://localhostx/", "vk://localhost:80/", "vk://me@localhost/",
        "vk://other/", "vk://local%68ost/", "https://localhost/", ""}) {
    EXPECT_FALSE(is_app_url(url)) << url;
    EXPECT_FALSE(origin_of_page(url).local) << url;
  }
}

TEST(GtkHeaders, TheSchemeServesItsOriginAndNoSubresourceToAnotherOne) {
  constexpr std::string_view kApp = "vk://localhost/index.html";
  constexpr std::string_view kRemote = "https://remote.test/";
  constexpr std::string_view kDocument = "text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    SchemeRequest request;
    bool served;
  };
  const Case cases[] = {
      // An app page's own requests, its first load included.
      {{"vk://localhost/app.js", kApp, "", kApp, "*/*", ""}, true},
      {{"vk://localhost/m.js", kApp, "vk://localhost", "", "*/*", ""}, true},
      {{"vk://localhost/index.html", kApp, "", "", kDocument, "1"}, true},
      // A document (the top's or a frame's navigation) from a remote page.
      {{"vk://localhost/index.html", kRemote, "", "", kDocument, "1"}, true},
      // Subresources of a remote page, whatever they claim.
      {{"vk://localhost/app.js", kRemote, "", "", "*/*", ""}, false},
      {{"vk://localhost/app.js", kRemote, "", "", kDocument, ""}, false},
      {{"vk://localhost/app.css", kRemote, "", "", "text/css,*/*;q=0.1", ""}, false},
      {{"vk://localhost/app.js", kRemote, "https://remote.test", "", kDocument, "1"}, false},
      // Asked from another origin inside an app page.
      {{"vk://localhost/m.js", kApp, "https://studio.test", "", "*/*", ""}, false},
      {{"vk://localhost/m.js", kApp, "null", "", "*/*", ""}, false},
      {{"vk://localhost/a.png", kApp, "", "https://studio.test/", "*/*", ""}, false},
      // Any other spelling of the origin, from anywhere.
      {{"vk:index.html", kApp, "", "", kDocument, "1"}, false},
      {{"vk://other/index.html", kApp, "", "", kDocument, "1"}, false},
      {{"vk://localhost:1/index.html", kApp, "", "", kDocument, "1"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!scheme_request_refusal(c.request).has_value(), c.served)
        << c.request.uri << " from " << c.request.view_uri << " origin " << c.request.origin
        << " accept " << c.request.accept;
  }
}

// A text as the web engine hands it over.
gtk::GText engine_text(std::string_view text) {
  return gtk::GText(g_strndup(text.data(), text.size()));
}

// The text of the call `finish` gave: its parts from their skips, joined.
std::optional<std::string> joined(const std::optional<std::vector<gtk::Part>>& parts) {
  if (!parts) return std::nullopt;
  std::string text;
  for (const gtk::Part& part : parts.value()) {
    text.append(std::string_view(part.text.get(), part.size).substr(part.skip));
  }
  return text;
}

// A large call comes as parts ("+") and its last ("="); a whole call ("{")
// stands alone and ends unfinished parts unused; a call over the bound is
// refused whole, and the next one is taken again.
TEST(GtkCallParts, GatherACallWithinTheBound) {
  const std::size_t third = bridge::kMaxCallBytes / 3;
  const std::string big(third, 'x');
  struct Step {
    std::string text;
    // For a last or whole call: the call taken, or none when refused.
    std::optional<std::optional<std::string>> call;
  };
  const std::vector<Step> steps = {
      {"+{\"cmd\":", std::nullopt},
      {"+\"echo\"", std::nullopt},
      {"=}", std::optional<std::string>("{\"cmd\":\"echo\"}")},
      {"+left over", std::nullopt},
      {"{\"cmd\":\"x\"}", std::optional<std::string>("{\"cmd\":\"x\"}")},
      {"=alone", std::optional<std::string>("alone")},
      {"+" + big, std::nullopt},
      {"+" + big, std::nullopt},
      {"+" + big, std::nullopt},
      {"+" + big, std::nullopt},
      {"=end", std::optional<std::optional<std::string>>(std::in_place, std::nullopt)},
      {"=after", std::optional<std::string>("after")},
  };
  gtk::CallParts parts;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text.substr(0, 20));
    if (!step.call) {
      parts.add(engine_text(step.text), step.text.size());
      EXPECT_LE(parts.bytes(), bridge::kMaxCallBytes);
      continue;
    }
    const bool last = step.text.front() == '=';
    EXPECT_EQ(joined(parts.finish(engine_text(step.text), step.text.size(), last)), *step.call);
    EXPECT_EQ(parts.bytes(), 0U);
  }
}

// What the reader did with one call: whether `done` got it, and on which
// thread what the call held (its `done`) went.
struct CallSeen {
  std::mutex mutex;
  bool done = false;
  bool dropped = false;
  std::thread::id dropped_on;
};

// A call's `done` that notes what became of it; the ticket it is given is
// kept in `tickets`, when given (the call stays in flight).
gtk::CallReader::Done noting(std::shared_ptr<CallSeen> seen,
                             std::vector<gtk::CallTicket>* tickets = nullptr) {
  struct Dropped {
    std::shared_ptr<CallSeen> seen;
    Dropped(const Dropped&) = delete;
    Dropped& operator=(const Dropped&) = delete;
    explicit Dropped(std::shared_ptr<CallSeen> given) : seen(std::move(given)) {}
    ~Dropped() {
      std::lock_guard<std::mutex> lock(seen->mutex);
      if (seen->done) return;
      seen->dropped = true;
      seen->dropped_on = std::this_thread::get_id();
    }
  };
  return [dropped = std::make_unique<Dropped>(std::move(seen)), tickets](
             Expected<PageMessage, std::string>, gtk::CallTicket ticket) mutable {
    {
      std::lock_guard<std::mutex> lock(dropped->seen->mutex);
      dropped->seen->done = true;
    }
    if (tickets != nullptr) tickets->push_back(std::move(ticket));
  };
}

std::vector<gtk::Part> call_text(std::string_view text) {
  std::vector<gtk::Part> parts;
  parts.push_back(gtk::Part{engine_text(text), text.size(), 0});
  return parts;
}

// A reader goes without waiting for the call it is about to read, nor for
// one waiting for room in flight: its thread drops every call not yet handed
// on (none reaches `done`), off the thread that ended the reader, and the
// window's threads join it once it has.
TEST(GtkCallReader, GoesWithoutWaitingForTheCallItReads) {
  struct Case {
    const char* name;
    // The first call is held in flight (the limits let one through) rather
    // than before it is read.
    bool held_in_flight;
  };
  for (const Case& c : {Case{"held before its read", false}, Case{"held for room", true}}) {
    SCOPED_TRACE(c.name);
    auto threads = std::make_shared<gtk::WindowThreads>(testing::kHangBound);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> reads{0};
    std::atomic<bool> gate_ran_out{false};
    PageCallLimits limits;
    limits.in_flight_calls = 1;
    limits.in_flight_wait = testing::kHangBound;
    std::vector<gtk::CallTicket> tickets;
    auto first = std::make_shared<CallSeen>();
    auto second = std::make_shared<CallSeen>();
    {
      gtk::CallReader reader(
          [&](std::size_t) {
            // The second read (held for room) or the first (held before
            // its read) waits at the gate.
            if (++reads == (c.held_in_flight ? 2 : 1) &&
                gate.wait_for(testing::kHangBound) != std::future_status::ready) {
              gate_ran_out = true;
            }
          },
          limits, threads);
      ASSERT_TRUE(reader.submit(call_text(R"({"cmd":"first"})"), noting(first, &tickets)));
      ASSERT_TRUE(reader.submit(call_text(R"({"cmd":"second"})"), noting(second)));
      if (c.held_in_flight) {
        // The first is read and kept in flight; the second waits for room.
        open.set_value();
        ASSERT_TRUE(testing::eventually([&] { return reads.load() == 2; }));
      } else {
        ASSERT_TRUE(testing::eventually([&] { return reads.load() == 1; }));
      }
    }
    // Had the end waited for the reader, the gate would have run out first.
    EXPECT_FALSE(gate_ran_out.load());
    if (!c.held_in_flight) open.set_value();
    EXPECT_EQ(threads->end(testing::kHangBound), 0U);
    {
      std::lock_guard<std::mutex> lock(first->mutex);
      EXPECT_EQ(first->done, c.held_in_flight);
      if (!c.held_in_flight) {
        EXPECT_TRUE(first->dropped);
        EXPECT_NE(first->dropped_on, std::this_thread::get_id());
      }
    }
    std::lock_guard<std::mutex> lock(second->mutex);
    EXPECT_FALSE(second->done);
    EXPECT_TRUE(second->dropped);
    EXPECT_NE(second->dropped_on, std::this_thread::get_id());
  }
}

// Tasks posted from any thread run on the thread that drains, in the order
// each thread posted them, those posted while draining included; once
// closed, the queue refuses tasks and drops what waits.
TEST(GtkMainQueue, RunsTasksInOrderUntilClosed) {
  auto queue = std::make_shared<gtk::MainQueue>();
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&queue, &seen, t] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_TRUE(queue->post([&seen, t, i] { seen[static_cast<std::size_t>(t)].push_back(i); }));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  bool nested = false;
  EXPECT_TRUE(queue->post([&] { EXPECT_TRUE(queue->post([&nested] { nested = true; })); }));
  queue->drain();
  for (const auto& one : seen) {
    ASSERT_EQ(one.size(), 500U);
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], static_cast<int>(i));
  }
  EXPECT_TRUE(nested);
  bool ran = false;
  EXPECT_TRUE(queue->post([&ran] { ran = true; }));
  queue->close();
  EXPECT_FALSE(queue->post([&ran] { ran = true; }));
  queue->drain();
  EXPECT_FALSE(ran);
  // The idle sources it scheduled find it closed.
  while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
  }
  EXPECT_FALSE(ran);
}

// What is handed to the releaser is freed on its own thread, never on the
// one that hands it over; what waits at its end is freed too.
TEST(GtkReleaser, FreesOnAThreadOfItsOwn) {
  struct Item {
    std::atomic<int>* freed_here;
    std::atomic<int>* freed;
    std::thread::id here;
    ~Item() {
      if (std::this_thread::get_id() == here) ++*freed_here;
      ++*freed;
    }
  };
  std::atomic<int> freed_here{0};
  std::atomic<int> freed{0};
  {
    gtk::Releaser releaser;
    for (int i = 0; i < 100; ++i) {
      releaser.release(
          // Item counts its destruction, so no temporary of it may be made.
          // NOLINTNEXTLINE(modernize-make-shared)
          std::shared_ptr<Item>(new Item{&freed_here, &freed, std::this_thread::get_id()}));
    }
    EXPECT_TRUE(testing::eventually([&] { return freed.load() >= 50; }));
  }
  EXPECT_EQ(freed.load(), 100);
  EXPECT_EQ(freed_here.load(), 0);
}

// What a releaser frees slowly, held in its destructor until the gate
// opens; `started` is told once the free has begun.
struct SlowFree {
  SlowFree(std::shared_ptr<std::promise<void>> told, std::shared_future<void> held,
           std::shared_ptr<std::atomic<int>> count)
      : started(std::move(told)), gate(std::move(held)), freed(std::move(count)) {}
  SlowFree(const SlowFree&) = delete;
  SlowFree& operator=(const SlowFree&) = delete;
  std::shared_ptr<std::promise<void>> started;
  std::shared_future<void> gate;
  std::shared_ptr<std::atomic<int>> freed;
  ~SlowFree() {
    if (started) started->set_value();
    (void)gate.wait_for(testing::kHangBound);
    ++*freed;
  }
};

// A releaser that hands its thread over goes at once while it frees
// something slow; the thread frees that and what waited behind it. The end
// of the threads joins it once done, or, past its bound, leaves it freeing.
TEST(GtkReleaser, GoesWithoutWaitingForASlowFree) {
  struct Case {
    const char* name;
    std::chrono::milliseconds end_wait;
    bool open_before_end;
    // Whether the end is asked for (and says how many it left), rather than
    // left to the destruction.
    bool ended;
  };
  for (const Case& c :
       {Case{"joined at the end", testing::kHangBound, true, false},
        Case{"left freeing past the end's bound", std::chrono::milliseconds(0), false, false},
        Case{"joined by end()", testing::kHangBound, true, true},
        Case{"left freeing past end()'s bound", std::chrono::milliseconds(0), false, true}}) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::promise<void>>();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    auto freed = std::make_shared<std::atomic<int>>(0);
    auto threads = std::make_shared<gtk::WindowThreads>(c.end_wait);
    std::future<void> began = started->get_future();
    {
      gtk::Releaser releaser(threads);
      releaser.release(std::make_shared<SlowFree>(started, gate, freed));
      releaser.release(std::make_shared<SlowFree>(nullptr, gate, freed));
      ASSERT_EQ(began.wait_for(testing::kHangBound), std::future_status::ready);
    }
    // Had the owner's end waited, both would have been freed by now.
    EXPECT_EQ(freed->load(), 0);
    if (c.open_before_end) open.set_value();
    if (c.ended) {
      EXPECT_EQ(threads->end(c.end_wait), c.open_before_end ? 0U : 1U);
    }
    threads.reset();
    if (!c.open_before_end) {
      EXPECT_EQ(freed->load(), 0);
      open.set_value();
    }
    EXPECT_TRUE(testing::eventually([&] { return freed->load() == 2; }));
  }
}

}  // namespace
}  // namespace vk::framework
