/*
 * Checks allocation helpers that end the program when memory runs out, along with their exit hook
 * and error texts. Successful paths run directly in the test process. Paths that exit run in a
 * forked child, and the parent compares the exit status and captured standard error. The program
 * name and the exit hook are process-wide state, so they are set inside the child and vanish with
 * it.
 */
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "child_process.h"

using test_support::run_in_child;

namespace {

TEST(ExitAlloc, ZeroSizesGiveUsableBlocks) {
  // Plain malloc(0) may return null or a block that must not be touched. The write that follows
  // requires at least one usable byte here.
  auto* a = static_cast<char*>(alloc_or_exit(0));
  a[0] = 'x';
  auto* c = static_cast<unsigned char*>(calloc_or_exit(0, 10));
  EXPECT_EQ(c[0], 0);
  auto* c2 = static_cast<unsigned char*>(calloc_or_exit(10, 0));
  EXPECT_EQ(c2[0], 0);
  auto* r = static_cast<char*>(realloc_or_exit(nullptr, 8));
  std::memcpy(r, "1234567", 8);
  // Size 0 must not act as a free: the result is again a block that can be written and later
  // freed.
  r = static_cast<char*>(realloc_or_exit(r, 0));
  r[0] = 'y';
  char* s = strdup_or_exit("text");
  EXPECT_STREQ(s, "text");
  for (void* p : {static_cast<void*>(a), static_cast<void*>(c), static_cast<void*>(c2),
                  static_cast<void*>(r), static_cast<void*>(s)})
    std::free(p);
}

TEST(ExitAlloc, ReallocKeepsContents) {
  auto* p = static_cast<char*>(alloc_or_exit(4));
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(realloc_or_exit(p, 100000));
  EXPECT_STREQ(p, "abc");
  std::free(p);
}

// The total varies with the heap, so any digits are accepted. The program name is optional in the
// pattern, and the prefix check in the test pins it down.
const std::regex oom_line(R"(\n(size: )?out of memory allocating 100 bytes after a total of [0-9]+ bytes\n)");

TEST(ExitAlloc, OutOfMemoryMessageNamesTheProgram) {
  auto named = run_in_child([] {
    set_alloc_program_name("size");
    report_out_of_memory(100);
  });
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(std::regex_match(named.err, oom_line)) << named.err;
  EXPECT_EQ(named.err.rfind("\nsize: out of memory allocating 100 bytes after a total of ", 0), 0u);

  // The name set in the first child never reached this process, so the second child starts without
  // one.
  auto unnamed = run_in_child([] { report_out_of_memory(100); });
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.err.rfind("\nout of memory allocating 100 bytes after a total of ", 0), 0u)
      << unnamed.err;
}

#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if !__has_feature(address_sanitizer)
// The sanitizer's allocator stops the program itself on such requests.
TEST(ExitAlloc, AllocatorsReportTheSizeTheyAskedFor) {
  // 2^62 bytes cannot be supplied, yet the size does not wrap. The calloc case splits it into 2^60
  // items of 4 bytes and must report the product, not one factor.
  const size_t huge = size_t{1} << 62;
  struct Case { const char* name; void (*call)(size_t); };
  const Case cases[] = {
      {"alloc", [](size_t n) { alloc_or_exit(n); }},
      {"realloc", [](size_t n) { realloc_or_exit(nullptr, n); }},
      {"calloc", [](size_t n) { calloc_or_exit(n / 4, 4); }},
  };
  for (const Case& c : cases) {
    auto r = run_in_child([&] {
      set_alloc_program_name("tool");
      c.call(huge);
    });
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind("\ntool: out of memory allocating " + std::to_string(huge) + " bytes", 0), 0u)
        << c.name << ": " << r.err;
  }
}
#endif

TEST(ExitAlloc, ExitRunsTheCleanUpHookFirst) {
  auto r = run_in_child([] {
    // The hook must run before the process ends and must not alter the status 3 passed in.
    set_exit_cleanup_hook([] { std::fputs("hook ran\n", stderr); });
    exit_with_hook(3);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "hook ran\n");
  auto plain = run_in_child([] { exit_with_hook(0); });
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
}

TEST(ExitAlloc, ErrorTextOfUnknownNumbers) {
  EXPECT_STREQ(error_text(ENOENT), std::strerror(ENOENT));
  // Numbers the system does not know get a text containing the number itself, sign included.
  EXPECT_STREQ(error_text(99999), "undocumented error #99999");
  EXPECT_STREQ(error_text(-7), "undocumented error #-7");
}

}  // namespace
