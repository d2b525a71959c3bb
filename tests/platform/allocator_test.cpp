// The allocator's arena cap: which environments keep their own choice, and how many arenas a
// process with many allocating threads ends up with. The arena counts are read in a fresh
// process each (a death-test child), since arenas, once made, stay for the process's life.

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostreld/platform/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTRELD_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTRELD_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

using ostreld::platform::environment_sets_arena_max;

TEST(Allocator, EnvironmentChoicesAreRecognised) {
  struct Case {
    const char* arena_max;
    const char* tunables;
    bool chosen;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"4", nullptr, true},
      {"", nullptr, false},
      {nullptr, "", false},
      {nullptr, "glibc.malloc.arena_max=1", true},
      {nullptr, "glibc.malloc.tcache_count=0", false},
      {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", true},
      {nullptr, "glibc.malloc.arena_max=8:glibc.malloc.tcache_count=0", true},
      {nullptr, "glibc.malloc.arena_test=8", false},
      {nullptr, "xglibc.malloc.arena_max=8", false},
      {nullptr, "glibc.malloc.arena_maxx=8", false},
      {nullptr, "::glibc.malloc.arena_max=2", true},
      {"", "glibc.malloc.check=3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(environment_sets_arena_max(c.arena_max, c.tunables), c.chosen)
        << (c.arena_max ? c.arena_max : "(unset)") << " / "
        << (c.tunables ? c.tunables : "(unset)");
}

#if defined(__GLIBC__) && !defined(OSTRELD_SANITIZER_ALLOCATOR)

// Arenas in the process once `threads` threads have each allocated while all of them were
// alive: glibc gives a thread arriving at its first allocation a fresh arena while it may make
// one, and a thread's arena is only handed on once the thread has ended.
int arenas_with_threads(int threads) {
  std::barrier all_allocated(threads);
  std::vector<std::thread> workers;
  std::vector<void*> blocks(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&, i] {
      blocks[static_cast<std::size_t>(i)] = std::malloc(4096);
      all_allocated.arrive_and_wait();
    });
  for (auto& t : workers)
    t.join();
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  const std::string_view tag = "<heap nr=";
  for (std::string_view rest(text, size); rest.find(tag) != std::string_view::npos; ++heaps)
    rest.remove_prefix(rest.find(tag) + tag.size());
  std::free(text);
  for (void* b : blocks)
    std::free(b);
  return heaps;
}

// Each case runs in a fresh process: arenas, once made, stay for the process's life.
class AllocatorArenas : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (environment_sets_arena_max(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES")))
      GTEST_SKIP() << "the environment chooses the arena count";
  }
};

TEST_F(AllocatorArenas, WithoutTheCapEveryThreadGetsItsOwn) {
  EXPECT_EXIT(std::exit(arenas_with_threads(8) > ostreld::platform::MALLOC_ARENA_LIMIT ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(AllocatorArenas, CapKeepsTwoForManyThreads) {
  EXPECT_EXIT(
      {
        ostreld::platform::limit_malloc_arenas();
        std::exit(arenas_with_threads(8) == ostreld::platform::MALLOC_ARENA_LIMIT ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AllocatorArenas, ChoiceOfTheEnvironmentStands) {
  EXPECT_EXIT(
      {
        ::setenv("MALLOC_ARENA_MAX", "8", 1);
        ostreld::platform::limit_malloc_arenas();
        std::exit(arenas_with_threads(8) > ostreld::platform::MALLOC_ARENA_LIMIT ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
