// Dictionaries, URL encoding and joining.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "client/skrel_internal.h"
#include "support/scoped.h"

namespace {

using dict_ptr = owned_ptr<skrel_dict, skrel_dict_free>;

// Takes ownership of a text the library allocated.
std::string take(char* text) {
  // A null result gets a text of its own, so that it cannot pass for an empty string.
  if (text == nullptr) return "<none>";
  std::string out(text);
  free(text);
  return out;
}

TEST(SkrelDict, KeepsOnePairPerKeyInInsertionOrder) {
  dict_ptr d(skrel_dict_new());
  EXPECT_EQ(nullptr, skrel_dict_get(d.get(), "a"));
  EXPECT_EQ(SKREL_OK, skrel_dict_set(d.get(), "b", "1"));
  EXPECT_EQ(SKREL_OK, skrel_dict_set(d.get(), "a", "2"));
  EXPECT_EQ(SKREL_OK, skrel_dict_set(d.get(), "c", "3"));
  // Setting a key again replaces its value and keeps its place: "a" stays between "b" and "c" in
  // the joined text.
  EXPECT_EQ(SKREL_OK, skrel_dict_set(d.get(), "a", "4"));
  EXPECT_STREQ("4", skrel_dict_get(d.get(), "a"));
  EXPECT_EQ(nullptr, skrel_dict_get(d.get(), "A"));  // keys are case-sensitive
  EXPECT_EQ("b=1&a=4&c=3", take(skrel_dict_urlencode(d.get(), '&')));
  EXPECT_EQ("b=1;a=4;c=3", take(skrel_dict_urlencode(d.get(), ';')));
}

TEST(SkrelDict, RefusesMissingArguments) {
  dict_ptr d(skrel_dict_new());
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_dict_set(nullptr, "a", "1"));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_dict_set(d.get(), nullptr, "1"));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_dict_set(d.get(), "a", nullptr));
  // The first pair lives in the dictionary's own node, so a null key there means that it is empty.
  EXPECT_EQ(nullptr, d->key);  // nothing was stored
  EXPECT_EQ(nullptr, skrel_dict_get(nullptr, "a"));
  EXPECT_EQ(nullptr, skrel_dict_get(d.get(), nullptr));
  skrel_dict_free(nullptr);
}

TEST(SkrelDict, JoinEncodesKeysAndValues) {
  const struct {
    const char* key;
    const char* value;
    const char* joined;
  } cases[] = {
      {"song", "A & B", "song=A%20%26%20B"},
      {"bitrate", "128", "bitrate=128"},
      {"song", "x", "song=x"},
      {"a key", "", "a%20key="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    dict_ptr d(skrel_dict_new());
    skrel_dict_set(d.get(), c.key, c.value);
    EXPECT_EQ(c.joined, take(skrel_dict_urlencode(d.get(), '&')));
  }
  dict_ptr two(skrel_dict_new());
  skrel_dict_set(two.get(), "song", "A & B");
  skrel_dict_set(two.get(), "x", "1");
  // The separator goes in as it is, while the same character inside a value becomes %26, so the
  // pairs can still be told apart.
  EXPECT_EQ("song=A%20%26%20B&x=1", take(skrel_dict_urlencode(two.get(), '&')));
}

TEST(SkrelDict, JoinOfNothingGivesNone) {
  dict_ptr d(skrel_dict_new());
  // The join of an empty dictionary is null and not "", so callers must check for it.
  EXPECT_EQ(nullptr, skrel_dict_urlencode(d.get(), '&'));
  EXPECT_EQ(nullptr, skrel_dict_urlencode(nullptr, '&'));
}

// A value whose copy failed leaves its key alone in the join.
TEST(SkrelDict, PairWithoutValueJoinsAsItsKey) {
  dict_ptr d(skrel_dict_new());
  skrel_dict_set(d.get(), "a", "1");
  skrel_dict_set(d.get(), "b", "2");
  // The head node holds "a", so next is the pair "b". Its value is cleared after the free, or the
  // dictionary's own release would free it a second time.
  free(d->next->value);
  d->next->value = nullptr;
  EXPECT_EQ("a=1&b", take(skrel_dict_urlencode(d.get(), '&')));
}

TEST(SkrelUrlEncode, KeepsOnlyLettersAndDigits) {
  // Hex digits are lower case, and a blank becomes %20, not a plus sign. The path form also keeps
  // - _ . ~ and /. The byte 0xe9 must be taken as unsigned: where char is signed, its sign would
  // otherwise spread into the digits.
  const struct {
    const char* text;
    const char* encoded;
    const char* path_encoded;
  } cases[] = {
      {"", "", ""},
      {"a.b", "a%2eb", "a.b"},
      {"\xe9", "%e9", "%e9"},
      {"Artist - Title", "Artist%20%2d%20Title", "Artist%20-%20Title"},
      {"AZaz09", "AZaz09", "AZaz09"},
      {"-_.~/", "%2d%5f%2e%7e%2f", "-_.~/"},
      {"p w&x#y%z+q=r", "p%20w%26x%23y%25z%2bq%3dr", "p%20w%26x%23y%25z%2bq%3dr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.encoded, take(skrel_url_encode(c.text)));
    EXPECT_EQ(c.path_encoded, take(skrel_url_encode_path(c.text)));
  }
}

}  // namespace
