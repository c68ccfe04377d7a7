#include "support/resolver.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override { resolver_init(); }
  void TearDown() override { resolver_shutdown(); }
};

TEST_F(ResolverTest, DottedAddressesAndNames) {
  char buf[46];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(buf, resolver_ip_of("127.0.0.1", buf, sizeof buf));
  EXPECT_STREQ("127.0.0.1", buf);
  EXPECT_EQ(buf, resolver_ip_of("localhost", buf, sizeof buf));
  EXPECT_STREQ("127.0.0.1", buf);
  // No answer leaves the buffer untouched.
  strcpy(buf, "unchanged");
  EXPECT_EQ(nullptr, resolver_ip_of("no..such..host", buf, sizeof buf));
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
