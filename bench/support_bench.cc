// The ranked AVL tree against std::multiset, and the parse of a login reply.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "support/avl.h"
#include "support/http.h"

namespace {

// Carries an integer key inside a void pointer, which compare_ints turns back into a number. The
// pointer refers to no memory, so it must not be dereferenced, and the trees here are freed with a
// null key callback because their keys own nothing.
void* K(intptr_t v) { return reinterpret_cast<void*>(v); }
// Three-way order of the integers packed by K; the first parameter is ignored. Comparing instead
// of subtracting keeps the sign right for keys so far apart that their difference would overflow.
int compare_ints(void*, void* a, void* b) {
  intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// n keys drawn from n / 2 values, so that about half are duplicates.
std::vector<intptr_t> random_keys(size_t n, unsigned seed) {
  // The fixed seed makes each run repeatable, and two calls with the same n and seed give the same
  // keys, which the delete benchmarks depend on.
  std::mt19937 rng(seed);
  std::vector<intptr_t> keys(n);
  // Adding 1 keeps 0 out, so K never makes a null pointer from these keys. With n = 1000 the
  // remainder is 0 to 500 and the keys are 1 to 501.
  for (auto& k : keys) k = 1 + static_cast<intptr_t>(rng() % (n / 2 + 1));
  return keys;
}

// Builds a tree by inserting the keys one by one in the order given. The caller releases it with
// avl_tree_free.
avl_tree* tree_of(const std::vector<intptr_t>& keys) {
  avl_tree* tree = avl_tree_new(compare_ints, nullptr);
  for (intptr_t k : keys) avl_insert(tree, K(k));
  return tree;
}

void BM_AvlInsert(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // Creating the empty tree is timed along with the insertions, just as the multiset's
    // construction is in its counterpart.
    avl_tree* tree = tree_of(keys);
    benchmark::DoNotOptimize(tree->length);
    // Tearing the tree down is kept off the clock, so the figure covers insertion alone.
    state.PauseTiming();
    avl_tree_free(tree, nullptr);
    state.ResumeTiming();
  }
  // Counts one item per key, so the rates for different sizes can be compared directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MultisetInsert(benchmark::State& state) {
  // The same seed as in BM_AvlInsert, so both containers receive identical keys in identical
  // order.
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // Allocated on the heap so that its destruction can be placed inside the paused section.
    auto* set = new std::multiset<intptr_t>();
    for (intptr_t k : keys) set->insert(k);
    benchmark::DoNotOptimize(set->size());
    state.PauseTiming();
    delete set;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AvlDelete(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  // The same size and seed as keys, hence the same values with the same number of duplicates; the
  // shuffle then changes only the order. Each deletion therefore has a matching insertion.
  auto order = random_keys(static_cast<size_t>(state.range(0)), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(2));
  for (auto _ : state) {
    state.PauseTiming();
    // A run empties the tree, so a new one is built, untimed, for each iteration.
    avl_tree* tree = tree_of(keys);
    state.ResumeTiming();
    for (intptr_t k : order) avl_delete(tree, K(k), nullptr);
    state.PauseTiming();
    avl_tree_free(tree, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MultisetDelete(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  auto order = random_keys(static_cast<size_t>(state.range(0)), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(2));
  for (auto _ : state) {
    state.PauseTiming();
    auto* set = new std::multiset<intptr_t>(keys.begin(), keys.end());
    state.ResumeTiming();
    // Erasing through the iterator removes one element, whereas erase(k) would remove all
    // duplicates of k at once. The find cannot miss, because order is a permutation of keys;
    // erasing end() would be undefined.
    for (intptr_t k : order) set->erase(set->find(k));
    state.PauseTiming();
    delete set;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AvlLookupByKey(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  avl_tree* tree = tree_of(keys);
  auto probes = random_keys(4096, 3);
  size_t i = 0;
  for (auto _ : state) {
    void* found;
    // The mask wraps the counter over the 4096 probes. It works only because that count is a power
    // of two, so a change to one number needs a change to the other.
    benchmark::DoNotOptimize(avl_get_by_key(tree, K(probes[i++ & 4095]), &found));
  }
  avl_tree_free(tree, nullptr);
}

void BM_MultisetLookupByKey(benchmark::State& state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)), 1);
  std::multiset<intptr_t> set(keys.begin(), keys.end());
  auto probes = random_keys(4096, 3);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set.find(probes[i++ & 4095]));
}

// Positions from 0 to n - 1 for a container of n elements. n must not be zero, since it is the
// divisor.
std::vector<unsigned long> random_indexes(size_t n) {
  std::mt19937 rng(4);
  std::vector<unsigned long> out(4096);
  for (auto& i : out) i = rng() % n;
  return out;
}

void BM_AvlLookupByIndex(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  avl_tree* tree = tree_of(random_keys(n, 1));
  auto indexes = random_indexes(n);
  size_t i = 0;
  for (auto _ : state) {
    void* found;
    // Uses the same seeds for keys and positions as the multiset version, so both look up the same
    // ranks.
    benchmark::DoNotOptimize(avl_get_by_index(tree, indexes[i++ & 4095], &found));
  }
  avl_tree_free(tree, nullptr);
}

// std::multiset has no index: the n-th element is reached by stepping.
void BM_MultisetLookupByIndex(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto keys = random_keys(n, 1);
  std::multiset<intptr_t> set(keys.begin(), keys.end());
  auto indexes = random_indexes(n);
  size_t i = 0;
  for (auto _ : state) {
    auto it = set.begin();
    // A multiset iterator is bidirectional, so this walks node by node and its cost grows with the
    // index. The index is below n, so the iterator stays short of end() and may be dereferenced.
    std::advance(it, indexes[i++ & 4095]);
    benchmark::DoNotOptimize(*it);
  }
}

constexpr char kLoginReply[] =
    "HTTP/1.0 200 OK\r\n"
    "Server: streaming server 2.4\r\n"
    "Connection: Close\r\n"
    "Allow: GET, SOURCE\r\n"
    "Date: Mon, 21 Dec 2026 13:00:00 GMT\r\n"
    "Cache-Control: no-cache\r\n"
    "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "\r\n";

// What a login does with the reply: a parser, the parse, the status, free.
void BM_HttpParseLoginReply(benchmark::State& state) {
  for (auto _ : state) {
    http_parser* parser = http_parser_new();
    http_parser_init(parser, nullptr);
    // The length leaves out the literal's terminating NUL, so the parser gets just the bytes a
    // socket would deliver.
    int ok = http_parser_parse_response(parser, kLoginReply, sizeof kLoginReply - 1, "/live");
    const char* code = http_parser_get_var(parser, "__errorcode");
    // Both results are consumed before the parser is freed. Nothing is paused here, so allocation
    // and release count towards the time.
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(code);
    http_parser_free(parser);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kLoginReply - 1));
}

}  // namespace

// The multiplier of 10 gives four sizes: 1000, 10000, 100000 and 1000000 keys. Each AVL benchmark
// has the same sizes as its multiset partner, and the two should be changed together.
BENCHMARK(BM_AvlInsert)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultisetInsert)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AvlDelete)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultisetDelete)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AvlLookupByKey)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_MultisetLookupByKey)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_AvlLookupByIndex)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_MultisetLookupByIndex)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_HttpParseLoginReply);

BENCHMARK_MAIN();
