// The registry is process-wide and other tests of the binary may use it, so
// every test works with counts relative to its start and removes what it
// registered.
#include "ix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(IxWatch, DebugFlagDefaultsToOff) {
  EXPECT_EQ(ix_watch_debug, 0);
}

TEST(IxWatch, RegisterFindUnregister) {
  const int32_t base = ix_watch_count();
  int32_t field = 0;
  ASSERT_EQ(
      ix_watch_register(&field, IX_WATCH_Q16, 4, 0, 99, 1, 123, "src/sw_background", "bg->thresh"),
      1);
  EXPECT_EQ(ix_watch_count(), base + 1);

  ix_watch_entry e;
  std::memset(&e, 0x7f, sizeof e);
  ASSERT_EQ(ix_watch_find("bg->thresh", &e), 1);
  EXPECT_EQ(e.address, &field);
  EXPECT_EQ(e.kind, IX_WATCH_Q16);
  EXPECT_EQ(e.element_size, 4);
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.writable, 1);
  EXPECT_EQ(e.line, 123);
  EXPECT_STREQ(e.file, "src/sw_background");
  EXPECT_STREQ(e.name, "bg->thresh");
  EXPECT_EQ(ix_watch_find("bg->thresh", nullptr), 1); // presence only
  EXPECT_EQ(ix_watch_find("bg->thres", &e), 0);       // whole names only

  EXPECT_EQ(ix_watch_unregister(&field), 1);
  EXPECT_EQ(ix_watch_unregister(&field), 0);
  EXPECT_EQ(ix_watch_find("bg->thresh", &e), 0);
  EXPECT_EQ(ix_watch_count(), base);
}

TEST(IxWatch, Refusals) {
  const int32_t base = ix_watch_count();
  int32_t field = 0;
  EXPECT_EQ(ix_watch_register(nullptr, IX_WATCH_INT, 4, 0, 0, 1, 1, "f", "n"), 0);
  EXPECT_EQ(ix_watch_register(&field, IX_WATCH_INT, 4, 0, 0, 1, 1, "f", nullptr), 0);
  EXPECT_EQ(ix_watch_count(), base);
  EXPECT_EQ(ix_watch_unregister(nullptr), 0);
  EXPECT_EQ(ix_watch_unregister(&field), 0);
  ix_watch_entry e;
  EXPECT_EQ(ix_watch_find(nullptr, &e), 0);
  // A null file is kept as an empty one.
  ASSERT_EQ(ix_watch_register(&field, IX_WATCH_INT, 4, 0, 0, 1, 1, nullptr, "refusals.field"), 1);
  ASSERT_EQ(ix_watch_find("refusals.field", &e), 1);
  EXPECT_STREQ(e.file, "");
  EXPECT_EQ(ix_watch_unregister(&field), 1);
}

TEST(IxWatch, LongFileAndNameAreCutToFit) {
  int32_t field = 0;
  const std::string long_file(300, 'f');
  const std::string long_name = "cut." + std::string(300, 'n');
  ASSERT_EQ(
      ix_watch_register(&field, IX_WATCH_INT, 4, 0, 0, 0, 7, long_file.c_str(), long_name.c_str()),
      1);
  ix_watch_entry e;
  const std::string cut_name = long_name.substr(0, sizeof e.name - 1);
  ASSERT_EQ(ix_watch_find(cut_name.c_str(), &e), 1);
  EXPECT_EQ(std::string(e.file), long_file.substr(0, sizeof e.file - 1));
  EXPECT_EQ(std::string(e.name), cut_name);
  // The full name finds the entry it was cut into.
  EXPECT_EQ(ix_watch_find(long_name.c_str(), nullptr), 1);
  EXPECT_EQ(ix_watch_unregister(&field), 1);
}

TEST(IxWatch, SecondRegistrationOfAnAddressReplacesTheFirst) {
  const int32_t base = ix_watch_count();
  int32_t field = 0;
  ASSERT_EQ(ix_watch_register(&field, IX_WATCH_INT, 4, 0, 0, 1, 10, "a", "replace.old"), 1);
  ASSERT_EQ(ix_watch_register(&field, IX_WATCH_Q16, 4, 0, 0, 0, 20, "b", "replace.new"), 1);
  EXPECT_EQ(ix_watch_count(), base + 1);
  ix_watch_entry e;
  EXPECT_EQ(ix_watch_find("replace.old", &e), 0);
  ASSERT_EQ(ix_watch_find("replace.new", &e), 1);
  EXPECT_EQ(e.kind, IX_WATCH_Q16);
  EXPECT_EQ(e.line, 20);
  EXPECT_EQ(e.writable, 0);
  EXPECT_EQ(ix_watch_unregister(&field), 1);
  EXPECT_EQ(ix_watch_count(), base);
}

// Two trackers register the same field name: find gives the newest, and the
// older one again once the newest is gone.
TEST(IxWatch, FindReturnsNewestRegistrationOfAName) {
  int32_t first = 0, second = 0, third = 0;
  ASSERT_EQ(ix_watch_register(&first, IX_WATCH_INT, 4, 0, 0, 1, 1, "f", "newest.x"), 1);
  ASSERT_EQ(ix_watch_register(&second, IX_WATCH_INT, 4, 0, 0, 1, 2, "f", "newest.x"), 1);
  ix_watch_entry e;
  ASSERT_EQ(ix_watch_find("newest.x", &e), 1);
  EXPECT_EQ(e.address, &second);
  // Re-registering the first address makes it the newest.
  ASSERT_EQ(ix_watch_register(&first, IX_WATCH_INT, 4, 0, 0, 1, 3, "f", "newest.x"), 1);
  ASSERT_EQ(ix_watch_find("newest.x", &e), 1);
  EXPECT_EQ(e.address, &first);
  ASSERT_EQ(ix_watch_register(&third, IX_WATCH_INT, 4, 0, 0, 1, 4, "f", "newest.x"), 1);
  EXPECT_EQ(ix_watch_unregister(&third), 1);
  ASSERT_EQ(ix_watch_find("newest.x", &e), 1);
  EXPECT_EQ(e.address, &first);
  EXPECT_EQ(ix_watch_unregister(&first), 1);
  ASSERT_EQ(ix_watch_find("newest.x", &e), 1);
  EXPECT_EQ(e.address, &second);
  EXPECT_EQ(ix_watch_unregister(&second), 1);
  EXPECT_EQ(ix_watch_find("newest.x", &e), 0);
}

// Trackers on several threads create and delete themselves at the same time
// while a debugging tool looks fields up: every thread always finds its own
// fields, never loses one, and the registry ends as it began.
TEST(IxWatch, ConcurrentRegistrationAndLookup) {
  constexpr int kThreads = 8, kFields = 24, kRounds = 150;
  const int32_t base = ix_watch_count();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      std::vector<int32_t> fields(kFields);
      std::vector<std::string> names(kFields);
      for (int i = 0; i < kFields; ++i)
        names[i] = "thread" + std::to_string(t) + ".field" + std::to_string(i);
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kFields; ++i)
          if (ix_watch_register(&fields[i], IX_WATCH_INT, 4, 0, 0, 1, round, "concurrent",
                                names[i].c_str()) != 1)
            ++failures;
        for (int i = 0; i < kFields; ++i) {
          ix_watch_entry e;
          if (ix_watch_find(names[i].c_str(), &e) != 1 || e.address != &fields[i] ||
              e.line != round)
            ++failures;
        }
        for (int i = 0; i < kFields; ++i)
          if (ix_watch_unregister(&fields[i]) != 1)
            ++failures;
      }
    });
  std::thread reader([&] {
    ix_watch_entry e;
    while (!stop.load()) {
      const int32_t n = ix_watch_count();
      if (n < base || n > base + kThreads * kFields)
        ++failures;
      (void)ix_watch_find("thread0.field0", &e);
    }
  });
  for (std::thread &th : threads)
    th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ix_watch_count(), base);
}

} // namespace
