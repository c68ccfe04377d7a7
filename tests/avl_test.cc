// The ranked AVL tree against std::multiset: insertion, deletion, ranks, walks and printing.
#include "support/avl.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Keys are small integers stored in the pointer itself.
void* K(intptr_t v) { return reinterpret_cast<void*>(v); }
// Undoes K. The integer is the pointer itself, so a null pointer reads as 0; the tests below use
// this to see that a lookup cleared its output.
intptr_t V(void* k) { return reinterpret_cast<intptr_t>(k); }
// Compares instead of subtracting, because a difference of two intptr_t values can overflow and
// would be narrowed to int. The first parameter is not used.
int compare_ints(void*, void* a, void* b) { return V(a) < V(b) ? -1 : (V(a) > V(b) ? 1 : 0); }

// Frees the tree even when a failed ASSERT leaves the test early. The release function is null
// because integer keys own no storage.
struct tree_guard {
  explicit tree_guard(avl_tree* t) : tree(t) {}
  ~tree_guard() { avl_tree_free(tree, nullptr); }
  avl_tree* tree;
};

// Keys that compare by value but differ in identity, to follow which stored
// key a release function receives.
struct item {
  int value;
  int serial;
};
// Looks at value alone, so items with different serials count as equal and a probe with serial -1
// finds any stored item of its value.
int compare_items(void*, void* a, void* b) {
  int x = static_cast<item*>(a)->value, y = static_cast<item*>(b)->value;
  return x < y ? -1 : (x > y ? 1 : 0);
}
// A global because the release function receives only the key and no argument of the test's own.
// It outlives a single test, so each test that counts releases clears it first.
std::vector<item*> released;
int record_release(void* key) {
  released.push_back(static_cast<item*>(key));
  return 1;
}

// A lambda without captures converts to the plain function pointer the walk takes, so the result
// vector travels through arg. Returning 0 keeps the walk going; a non-zero result would cut the
// list short.
std::vector<intptr_t> in_order(avl_tree* tree) {
  std::vector<intptr_t> keys;
  avl_walk_inorder(
      tree,
      [](void* key, void* arg) {
        static_cast<std::vector<intptr_t>*>(arg)->push_back(V(key));
        return 0;
      },
      &keys);
  return keys;
}

// avl_verify reports problems on standard error only.
std::string verify_output(avl_tree* tree) {
  // Capturing has to begin before the check runs. The return value is 0 even for a broken tree, so
  // callers judge by the text: empty means that no problem was found.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, avl_verify(tree));
  return testing::internal::GetCapturedStderr();
}

// Applies the same random steps to the tree and to a multiset, then compares length, order,
// indexes and spans. The fixed seed makes a failure repeatable.
TEST(AvlTest, AgreesWithMultisetUnderRandomInsertsAndDeletes) {
  tree_guard g(avl_tree_new(compare_ints, nullptr));
  avl_tree* tree = g.tree;
  std::multiset<intptr_t> model;
  std::mt19937 rng(12345);
  for (int step = 0; step < 20000; step++) {
    // Keys run from 1 to 300, so 0 is never stored and can stand for "nothing found". About two
    // steps in three insert, so the tree keeps growing and holds many copies of each key by the
    // end.
    intptr_t key = 1 + static_cast<intptr_t>(rng() % 300);  // many duplicates
    if (rng() % 3 != 0) {
      ASSERT_EQ(0, avl_insert(tree, K(key)));
      model.insert(key);
    } else {
      auto it = model.find(key);
      ASSERT_EQ(it == model.end() ? -1 : 0, avl_delete(tree, K(key), nullptr));
      // Erases through the iterator to drop a single copy, as avl_delete does; erasing by key
      // would remove the whole run of equal keys from the model.
      if (it != model.end()) model.erase(it);
    }
    // The full comparison visits every key, so it runs only at steps 0, 997, 1994 and so on up to
    // 19940.
    if (step % 997 != 0) continue;
    SCOPED_TRACE(step);
    ASSERT_EQ(model.size(), tree->length);
    ASSERT_EQ("", verify_output(tree));
    std::vector<intptr_t> expected(model.begin(), model.end());
    ASSERT_EQ(expected, in_order(tree));
    for (unsigned long i = 0; i < expected.size(); i++) {
      void* found = nullptr;
      ASSERT_EQ(0, avl_get_by_index(tree, i, &found));
      ASSERT_EQ(expected[i], V(found));
    }
    // A marker no key can equal: an index one past the end must fail and leave the output as it
    // was.
    void* found = K(-5);
    EXPECT_EQ(-1, avl_get_by_index(tree, expected.size(), &found));
    EXPECT_EQ(K(-5), found);
    // Probes 0, 7, 14 and so on up to 301, so the first lies below every possible key and the last
    // above.
    for (intptr_t probe = 0; probe <= 301; probe += 7) {
      SCOPED_TRACE(probe);
      unsigned long low = 0, high = 0;
      avl_span_of_key(tree, K(probe), &low, &high);
      // The number of keys below the probe and the number not above it. Together they bound the
      // run of equal keys as a half-open range, empty when the probe is absent.
      unsigned long first = std::distance(model.begin(), model.lower_bound(probe));
      unsigned long last = std::distance(model.begin(), model.upper_bound(probe));
      unsigned long index = 0;
      avl_node* node = avl_index_of_key(tree, K(probe), &index);
      if (model.count(probe) != 0) {
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(probe, V(node->key));
        // Any node of a run of equal keys is a valid answer, so the index only has to fall inside
        // the run.
        EXPECT_GE(index, first);
        EXPECT_LT(index, last);
        EXPECT_EQ(first, low);
        EXPECT_EQ(last, high);
      } else {
        EXPECT_EQ(nullptr, node);
        EXPECT_EQ(first - 1, index);  // the last key before it, all ones for none
        EXPECT_EQ(low, high);
      }
      intptr_t other = probe + 40;
      // The larger key is passed first on purpose: the span must come out the same, from the first
      // key not below probe to the last not above probe + 40.
      avl_span_between_keys(tree, K(other), K(probe), &low, &high);
      EXPECT_EQ(first, low);
      EXPECT_EQ(static_cast<unsigned long>(std::distance(model.begin(), model.upper_bound(other))),
                high);
      auto at_least = model.lower_bound(probe);
      EXPECT_EQ(at_least == model.end() ? -1 : 0, avl_get_at_least(tree, K(probe), &found));
      // Unlike the lookup by index, a failed nearest-key lookup sets the output to null, which V
      // turns into 0.
      EXPECT_EQ(at_least == model.end() ? 0 : *at_least, V(found));
      auto after = model.upper_bound(probe);
      EXPECT_EQ(after == model.begin() ? -1 : 0, avl_get_at_most(tree, K(probe), &found));
      // The key just before the upper bound is the greatest one not above the probe. If the upper
      // bound is the first element, no such key exists.
      EXPECT_EQ(after == model.begin() ? 0 : *std::prev(after), V(found));
    }
  }
}

// Inserting 1 to 7 in rising order would give a chain without rebalancing; with it, 4 ends up on
// top with three keys on each side.
TEST(AvlTest, RisingKeysBuildAPerfectTree) {
  tree_guard g(avl_tree_new(compare_ints, nullptr));
  ASSERT_EQ(0, avl_insert(g.tree, K(1)));
  EXPECT_EQ(1u, g.tree->length);
  // Height counts the levels below the top, so a single key has height 0 and two keys have height
  // 1.
  EXPECT_EQ(0u, g.tree->height);
  ASSERT_EQ(0, avl_insert(g.tree, K(2)));
  EXPECT_EQ(1u, g.tree->height);
  for (intptr_t k = 3; k <= 7; k++) ASSERT_EQ(0, avl_insert(g.tree, K(k)));
  // tree->root is a head node without a key of its own here; the real top hangs on its right and
  // points back to it as parent.
  avl_node* root = g.tree->root->right;
  EXPECT_EQ(4, V(root->key));
  // A node's rank is its one-based position within its own subtree: the keys 1, 2 and 3 on the
  // left plus the node itself make 4.
  EXPECT_EQ(4u, AVL_GET_RANK(root));
  EXPECT_EQ(g.tree->root, root->parent);
  for (unsigned long i = 0; i < 7; i++) {
    void* found = nullptr;
    ASSERT_EQ(0, avl_get_by_index(g.tree, i, &found));
    EXPECT_EQ(static_cast<intptr_t>(i + 1), V(found));
  }
  void* found = nullptr;
  EXPECT_EQ(-1, avl_get_by_index(g.tree, 7, &found));
  // The largest index is a case of its own, because adding one to it wraps to 0.
  EXPECT_EQ(-1, avl_get_by_index(g.tree, ~0UL, &found));
  // The balance check returns the number of levels, 2 for the three-key left subtree and 3 for the
  // whole; the rank check returns the number of keys.
  EXPECT_EQ(2, avl_check_balance(root->left));
  EXPECT_EQ(3, avl_check_balance(root));
  EXPECT_EQ(7, avl_check_rank(root));
  // Absent keys change nothing, ranks included.
  EXPECT_EQ(-1, avl_delete(g.tree, K(0), nullptr));
  EXPECT_EQ(-1, avl_delete(g.tree, K(9), nullptr));
  // The search for 0 goes left at the top. Had the failed deletion lowered ranks on its way down,
  // this one would now read 3.
  EXPECT_EQ(4u, AVL_GET_RANK(root));
  EXPECT_EQ("", verify_output(g.tree));
  for (unsigned long i = 0; i < 7; i++) {
    ASSERT_EQ(0, avl_get_by_index(g.tree, i, &found));
    EXPECT_EQ(static_cast<intptr_t>(i + 1), V(found));
  }
}

TEST(AvlTest, EqualKeysGoBeforeTheStoredOnesAndDeletionReleasesTheStoredKey) {
  released.clear();
  avl_tree* tree = avl_tree_new(compare_items, nullptr);
  // Each serial equals the item's position in the vector. In tree order the serials are 4, 0, 6,
  // 3, 1, 2, 5, as each new 20 goes before the earlier ones. The tree keeps the addresses, so the
  // vector must not grow after the inserts.
  std::vector<item> items = {{10, 0}, {20, 1}, {30, 2}, {20, 3}, {5, 4}, {40, 5}, {20, 6}};
  for (auto& i : items) ASSERT_EQ(0, avl_insert(tree, &i));
  // The last 20 inserted is the first of the run.
  void* found = nullptr;
  ASSERT_EQ(0, avl_get_by_index(tree, 2, &found));
  EXPECT_EQ(6, static_cast<item*>(found)->serial);
  unsigned long low = 0, high = 0;
  item probe = {20, -1};
  avl_span_of_key(tree, &probe, &low, &high);
  EXPECT_EQ(2u, low);
  EXPECT_EQ(5u, high);

  // Whichever node holds it, the release function gets the stored key.
  item ten = {10, -1};
  ASSERT_EQ(0, avl_delete(tree, &ten, record_release));
  ASSERT_EQ(1u, released.size());
  // Compares addresses: the release function must get the item that was inserted, not the equal
  // probe passed to the call.
  EXPECT_EQ(&items[0], released[0]);
  ASSERT_EQ(0, avl_delete(tree, &probe, record_release));
  ASSERT_EQ(2u, released.size());
  // Any of the three 20s may be the one deleted, so only the value is checked.
  EXPECT_EQ(20, released[1]->value);
  // The other keys stay reachable by key and index.
  item five = {5, -1};
  EXPECT_EQ(0, avl_get_by_key(tree, &five, &found));
  EXPECT_EQ(&items[4], found);
  EXPECT_EQ(0, avl_get_by_index(tree, 0, &found));
  EXPECT_EQ(&items[4], found);
  EXPECT_EQ(5u, tree->length);
  EXPECT_EQ("", verify_output(tree));
  released.clear();
  // Freed by hand instead of through tree_guard, because the releases made by the free are what is
  // checked. Seven items less two deletions leave five.
  avl_tree_free(tree, record_release);
  ASSERT_EQ(5u, released.size());
  for (size_t i = 1; i < released.size(); i++)
    EXPECT_LE(released[i - 1]->value, released[i]->value);  // released in order
}

TEST(AvlTest, DeletingTheRootWithTwoChildrenKeepsItsPredecessorReachable) {
  released.clear();
  avl_tree* tree = avl_tree_new(compare_items, nullptr);
  std::vector<item> items = {{2, 0}, {1, 1}, {3, 2}};
  for (auto& i : items) ASSERT_EQ(0, avl_insert(tree, &i));
  item two = {2, -1};
  // With 2 on top and a child on each side, the node cannot simply be unlinked; the key of its
  // predecessor, 1, has to take its place.
  ASSERT_EQ(0, avl_delete(tree, &two, record_release));
  ASSERT_EQ(1u, released.size());
  EXPECT_EQ(&items[0], released[0]);
  void* found = nullptr;
  item one = {1, -1};
  EXPECT_EQ(0, avl_get_by_key(tree, &one, &found));
  EXPECT_EQ(&items[1], found);
  EXPECT_EQ(&items[1], tree->root->right->key);  // moved into the old root's node
  EXPECT_EQ("", verify_output(tree));
  avl_tree_free(tree, nullptr);
}

TEST(AvlTest, NearestKeysAndIndexesPastEitherEnd) {
  tree_guard g(avl_tree_new(compare_ints, nullptr));
  // The outputs start with values a correct call must change: found is not null, and low differs
  // from high.
  void* found = K(1);
  unsigned long index = 0, low = 1, high = 2;
  EXPECT_EQ(-1, avl_get_at_most(g.tree, K(5), &found));
  EXPECT_EQ(nullptr, found);
  EXPECT_EQ(nullptr, avl_index_of_key(g.tree, K(5), &index));
  avl_span_of_key(g.tree, K(5), &low, &high);
  EXPECT_EQ(low, high);
  EXPECT_EQ(nullptr, avl_get_first(g.tree));

  // The indexes become 10 at 0, 20 at 1 and 30 at 2 to 4, so the span of 30 is 2 to 5 and that of
  // 20 through 30 is 1 to 5.
  for (intptr_t k : {10, 20, 30, 30, 30}) avl_insert(g.tree, K(k));
  EXPECT_EQ(-1, avl_get_at_most(g.tree, K(5), &found));
  EXPECT_EQ(nullptr, found);
  EXPECT_EQ(0, avl_get_at_most(g.tree, K(99), &found));
  EXPECT_EQ(30, V(found));
  EXPECT_EQ(-1, avl_get_at_least(g.tree, K(99), &found));
  EXPECT_EQ(nullptr, found);
  EXPECT_EQ(nullptr, avl_index_of_key(g.tree, K(5), &index));
  EXPECT_EQ(~0UL, index);
  EXPECT_EQ(nullptr, avl_index_of_key(g.tree, K(99), &index));
  EXPECT_EQ(4UL, index);
  avl_span_of_key(g.tree, K(30), &low, &high);
  EXPECT_EQ(2UL, low);
  EXPECT_EQ(5UL, high);
  // Either order, equal keys at both ends inside.
  avl_span_between_keys(g.tree, K(30), K(20), &low, &high);
  EXPECT_EQ(1UL, low);
  EXPECT_EQ(5UL, high);
  avl_span_between_keys(g.tree, K(20), K(30), &low, &high);
  EXPECT_EQ(1UL, low);
  EXPECT_EQ(5UL, high);
  avl_span_between_keys(g.tree, K(0), K(15), &low, &high);
  EXPECT_EQ(0UL, low);
  EXPECT_EQ(1UL, high);

  std::vector<intptr_t> forward, backward;
  for (avl_node* n = avl_get_first(g.tree); n != nullptr; n = avl_get_next(n))
    forward.push_back(V(n->key));
  EXPECT_EQ((std::vector<intptr_t>{10, 20, 30, 30, 30}), forward);
  // Steps forward to the node without a successor to find where the backward walk starts. This
  // needs a tree that is not empty, since avl_get_first returns null for an empty one.
  avl_node* last = avl_get_first(g.tree);
  while (avl_get_next(last) != nullptr) last = avl_get_next(last);
  for (avl_node* n = last; n != nullptr; n = avl_get_prev(n)) backward.push_back(V(n->key));
  EXPECT_EQ((std::vector<intptr_t>{30, 30, 30, 20, 10}), backward);
}

struct visit {
  unsigned long offset;
  intptr_t key;
  bool operator==(const visit& o) const { return offset == o.offset && key == o.key; }
};

TEST(AvlTest, WalksStopAtTheFirstNonZeroResult) {
  tree_guard g(avl_tree_new(compare_ints, nullptr));
  for (intptr_t k = 1; k <= 5; k++) avl_insert(g.tree, K(k));
  int calls = 0;
  // The in-order walk hands back the callback's own non-zero result. Keys 1 and 2 return 0 and key
  // 3 returns 7, so there are three calls.
  EXPECT_EQ(7, avl_walk_inorder(
                   g.tree,
                   [](void* key, void* arg) {
                     ++*static_cast<int*>(arg);
                     return V(key) == 3 ? 7 : 0;
                   },
                   &calls));
  EXPECT_EQ(3, calls);

  std::vector<visit> visits;
  auto record = [](unsigned long offset, void* key, void* arg) {
    static_cast<std::vector<visit>*>(arg)->push_back({offset, V(key)});
    return 0;
  };
  // The range walk goes from the high end down, and offsets count from the start of the range. For
  // 1 to 3 it visits key 3 at offset 1, then key 2 at offset 0.
  EXPECT_EQ(0, avl_walk_index_range(g.tree, record, 0, 5, &visits));
  EXPECT_EQ((std::vector<visit>{{4, 5}, {3, 4}, {2, 3}, {1, 2}, {0, 1}}), visits);
  visits.clear();
  EXPECT_EQ(0, avl_walk_index_range(g.tree, record, 1, 3, &visits));
  EXPECT_EQ((std::vector<visit>{{1, 3}, {0, 2}}), visits);
  visits.clear();
  // An empty range succeeds without a visit. An end of 6 exceeds the five keys and is refused
  // before the first call, so visits stays empty through both.
  EXPECT_EQ(0, avl_walk_index_range(g.tree, record, 2, 2, &visits));
  EXPECT_EQ(-1, avl_walk_index_range(g.tree, record, 0, 6, &visits));
  EXPECT_TRUE(visits.empty());
  calls = 0;
  // Here a stopped walk reports -1, not the callback's result: the first call returns 1, which
  // ends the walk.
  EXPECT_EQ(
      -1, avl_walk_index_range(
              g.tree, [](unsigned long, void*, void* arg) { return ++*static_cast<int*>(arg); }, 0,
              5, &calls));
  EXPECT_EQ(1, calls);
}

int letter_printer(char* buffer, void* key) {
  buffer[0] = static_cast<char>(V(key));
  buffer[1] = '\0';
  return 1;
}

TEST(AvlTest, PrintsSideways) {
  tree_guard g(avl_tree_new(compare_ints, nullptr));
  testing::internal::CaptureStdout();
  avl_print_tree(g.tree, letter_printer);
  EXPECT_EQ("<empty tree>\n", testing::internal::GetCapturedStdout());
  // M goes in first and stays on top. The right subtree is printed above its parent and the left
  // below, and the number is the rank: 2 for M, with K before it.
  for (char c : {'M', 'K', 'P'}) avl_insert(g.tree, K(c));
  testing::internal::CaptureStdout();
  avl_print_tree(g.tree, letter_printer);
  EXPECT_EQ(
      "            +-[- P 001]\n"
      "+-[- M 002]-|\n"
      "            +-[- K 001]\n",
      testing::internal::GetCapturedStdout());
  // One level deeper: a connector stands under the parent's "|" where the
  // path turns.
  avl_insert(g.tree, K('L'));
  testing::internal::CaptureStdout();
  avl_print_tree(g.tree, letter_printer);
  // L lands to the right of K. Both M and K now lean towards their deeper side, shown by the
  // backslash and the slash, and M's rank rises to 3.
  EXPECT_EQ(
      "            +-[- P 001]\n"
      "+-[\\ M 003]-|\n"
      "            |           +-[- L 001]\n"
      "            +-[/ K 001]-|\n",
      testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  avl_print_tree(g.tree, nullptr);
  std::string pointers = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, pointers.find("0x4d"));  // 'M' as a pointer
}

TEST(AvlTest, VerifyReportsABrokenRank) {
  tree_guard g(avl_tree_new(compare_ints, nullptr));
  for (intptr_t k = 1; k <= 3; k++) avl_insert(g.tree, K(k));
  // The true rank is 2, for key 1 and the node itself. Setting it back must silence the check
  // again.
  AVL_SET_RANK(g.tree->root->right, 3);
  EXPECT_EQ("invalid rank at node 2\n", verify_output(g.tree));
  AVL_SET_RANK(g.tree->root->right, 2);
  EXPECT_EQ("", verify_output(g.tree));
}

}  // namespace
