// The resolver: addresses and names, cut results, turns under the lock, and its lifecycle.
#include "support/resolver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Name lookups go through this stand-in, which counts them and, on cue,
// answers without an address or holds the caller inside the lookup.
namespace {
std::atomic<int> lookups{0};
std::atomic<bool> answer_empty{false};
std::atomic<bool> hold{false};
std::atomic<int> inside{0};

// Waits (bounded) until flag reads want.
bool wait_until(const std::atomic<bool>& flag, bool want) {
  for (int i = 0; i < 5000 && flag != want; i++) usleep(1000);
  return flag == want;
}
}  // namespace

extern "C" struct hostent* gethostbyname(const char* name) {
  lookups++;
  if (answer_empty) {
    static char* no_addresses[] = {nullptr};
    static char official[] = "empty.example";
    static struct hostent empty = {official, no_addresses, AF_INET, 4, no_addresses};
    return &empty;
  }
  inside++;
  wait_until(hold, false);
  using lookup_fn = struct hostent* (*)(const char*);
  static lookup_fn real = reinterpret_cast<lookup_fn>(dlsym(RTLD_NEXT, "gethostbyname"));
  struct hostent* answer = real(name);
  inside--;
  return answer;
}

namespace {

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override { resolver_init(); }
  void TearDown() override { resolver_shutdown(); }
};

TEST_F(ResolverTest, DottedAddressesAndNames) {
  char buf[46];
  memset(buf, 'x', sizeof buf);
  const int before = lookups;
  EXPECT_EQ(buf, resolver_ip_of("127.0.0.1", buf, sizeof buf));
  EXPECT_STREQ("127.0.0.1", buf);
  EXPECT_EQ(before, lookups);  // a dotted address is not looked up
  EXPECT_EQ(buf, resolver_ip_of("localhost", buf, sizeof buf));
  EXPECT_STREQ("127.0.0.1", buf);
  EXPECT_EQ(before + 1, lookups);
  // No answer, or an answer without an address, leaves the buffer untouched.
  strcpy(buf, "unchanged");
  EXPECT_EQ(nullptr, resolver_ip_of("no..such..host", buf, sizeof buf));
  EXPECT_STREQ("unchanged", buf);
  answer_empty = true;
  EXPECT_EQ(nullptr, resolver_ip_of("localhost", buf, sizeof buf));
  answer_empty = false;
  EXPECT_STREQ("unchanged", buf);
  EXPECT_NE(0, resolver_is_ip("10.1.2.3"));
  EXPECT_EQ(0, resolver_is_ip("localhost"));
  EXPECT_EQ(0, resolver_is_ip(nullptr));
}

TEST_F(ResolverTest, ResultsAreCutToTheBuffer) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(buf, resolver_ip_of("192.168.100.200", buf, sizeof buf));
  EXPECT_STREQ("192.168", buf);
  char one[1] = {'x'};
  EXPECT_EQ(one, resolver_ip_of("10.0.0.1", one, 1));
  EXPECT_EQ('\0', one[0]);
}

TEST_F(ResolverTest, AddressToName) {
  char buf[256];
  EXPECT_EQ(buf, resolver_name_of("some.name", buf, sizeof buf));
  EXPECT_STREQ("some.name", buf);
  ASSERT_EQ(buf, resolver_name_of("127.0.0.1", buf, sizeof buf));
  EXPECT_STRNE("", buf);
}

TEST_F(ResolverTest, LookupsTakeTurnsButDottedAddressesDoNotWait) {
  hold = true;
  char first[46] = {}, second[46] = {};
  std::thread a([&] { resolver_ip_of("localhost", first, sizeof first); });
  for (int i = 0; i < 5000 && inside == 0; i++) usleep(1000);
  ASSERT_EQ(1, inside);
  std::thread b([&] { resolver_ip_of("localhost", second, sizeof second); });
  // While one lookup runs, a dotted address is still copied at once...
  char buf[46];
  EXPECT_EQ(buf, resolver_ip_of("10.0.0.1", buf, sizeof buf));
  // ...but the second lookup waits for the first.
  usleep(50000);
  EXPECT_EQ(1, inside);
  hold = false;
  a.join();
  b.join();
  EXPECT_STREQ("127.0.0.1", first);
  EXPECT_STREQ("127.0.0.1", second);
}

// Only a 4-byte IPv4 address counts as an answer.
TEST(ResolverAnswerTest, OnlyAFourByteIpv4AddressCounts) {
  static char ipv4[] = {127, 0, 0, 9};
  static char ipv6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static char* ipv4_list[] = {ipv4, nullptr};
  static char* ipv6_list[] = {ipv6, nullptr};
  static char* empty_list[] = {nullptr};
  static char name[] = "answer.example";
  const struct {
    const char* what;
    struct hostent answer;
    int counts;
  } cases[] = {
      {"ipv4", {name, empty_list, AF_INET, 4, ipv4_list}, 1},
      {"ipv6", {name, empty_list, AF_INET6, 16, ipv6_list}, 0},
      {"inet family, 16 bytes", {name, empty_list, AF_INET, 16, ipv6_list}, 0},
      {"other family, 4 bytes", {name, empty_list, AF_INET6, 4, ipv4_list}, 0},
      {"no address", {name, empty_list, AF_INET, 4, empty_list}, 0},
      {"no list", {name, empty_list, AF_INET, 4, nullptr}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct in_addr address = {};
    EXPECT_EQ(c.counts, resolver_first_ipv4(&c.answer, &address));
    EXPECT_EQ(c.counts ? htonl(0x7F000009) : 0u, address.s_addr);
  }
  struct in_addr address = {};
  EXPECT_EQ(0, resolver_first_ipv4(nullptr, &address));
}

TEST(ResolverLifecycleTest, RepeatedCallsAreHarmless) {
  resolver_shutdown();  // never initialised
  resolver_init();
  resolver_init();
  char buf[46];
  EXPECT_NE(nullptr, resolver_ip_of("localhost", buf, sizeof buf));
  resolver_shutdown();
  resolver_shutdown();
}

}  // namespace
