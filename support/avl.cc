// Ranked AVL tree.  Insertion keeps no path stack: it compares its key again
// on the way down from the deepest node whose balance may need restoring.
// Deletion climbs back up by the parent links.
#include "support/avl.h"

#include <stdio.h>

#include <new>

namespace {

// The cast to int lets callers negate a rank, which the unsigned bit field could not do directly.
int rank_of(const avl_node* n) { return static_cast<int>(AVL_GET_RANK(n)); }
void set_rank(avl_node* n, int r) { AVL_SET_RANK(n, r); }
// The balance code shares the word with the rank, and AVL_SET_RANK keeps its two bits, so ranks
// may change before or after balances are read.
void add_rank(avl_node* n, int d) { set_rank(n, rank_of(n) + d); }
int balance_of(const avl_node* n) { return AVL_GET_BALANCE(n); }
void set_balance(avl_node* n, int b) { AVL_SET_BALANCE(n, b); }

// Links both directions at once. A null child is allowed and leaves no parent link to set.
void set_left(avl_node* n, avl_node* child) {
  n->left = child;
  if (child != nullptr) child->parent = n;
}
void set_right(avl_node* n, avl_node* child) {
  n->right = child;
  if (child != nullptr) child->parent = n;
}
// A single rotation: lifts child, which hangs on n's right when side is +1 and
// on its left when side is -1, over n.  The caller links child into n's old
// place and sets the balances.  A rank counts the node's left subtree, so only
// the node that gains or loses a left subtree changes its rank.
void lift(avl_node* n, avl_node* child, int side) {
  if (side == +1) {
    // The child's inner subtree must move to n first, because the next call overwrites
    // child->left.
    set_right(n, child->left);
    set_left(child, n);
    // The child's left subtree gains n and n's own left subtree, which is exactly n's rank. With
    // ranks 2 for n and 3 for child, the new rank of child is 5.
    add_rank(child, rank_of(n));
  } else {
    set_left(n, child->right);
    set_right(child, n);
    // n loses child and child's left subtree, together as many nodes as child's rank. With ranks 6
    // for n and 3 for child, n keeps two keys on its left and gets rank 3.
    add_rank(n, -rank_of(child));
  }
}
// Puts replacement where old hung under parent.
void replace_child(avl_node* parent, avl_node* old, avl_node* replacement) {
  // This works after a rotation too, since lift leaves the parent's pointer at old. Under the
  // dummy root, whose left is null, the replacement goes to the right.
  if (parent->left == old)
    set_left(parent, replacement);
  else
    set_right(parent, replacement);
}

avl_node* real_root(const avl_tree* tree) { return tree->root->right; }

// Does not touch the key, so a caller that must release the key does it before this call.
void free_node(avl_node* node) {
  thread_rwlock_destroy(&node->lock);
  delete node;
}

avl_node* leftmost(avl_node* n) {
  while (n->left != nullptr) n = n->left;
  return n;
}
avl_node* rightmost(avl_node* n) {
  while (n->right != nullptr) n = n->right;
  return n;
}

// The node at a 0-based index, or null.
avl_node* node_by_index(avl_tree* tree, unsigned long index) {
  // Ranks count from 1, so the search does too. An index of all ones wraps to 0, which is below
  // every rank, and the search runs off the left edge to null.
  unsigned long m = index + 1;
  avl_node* x = real_root(tree);
  while (x != nullptr) {
    unsigned long r = AVL_GET_RANK(x);
    if (m < r) {
      x = x->left;
    } else if (m > r) {
      // Going right skips x and its left subtree. For index 3 in a tree of five keys whose root
      // has rank 2, m falls from 4 to 2 and the search goes on in the right subtree.
      m -= r;
      x = x->right;
    } else {
      return x;
    }
  }
  return nullptr;
}

// Gives back the rank taken on the way down to x when a key was not found.
void restore_ranks(avl_tree* tree, avl_node* x) {
  // Only descents to the left took a rank, so only parents of left children get one back. The rank
  // of the starting x was not yet changed when the search failed there.
  while (x->parent != tree->root) {
    if (x->parent->left == x) add_rank(x->parent, 1);
    x = x->parent;
  }
}

// First and last index of the run of keys equal to key around node n at
// index i.
unsigned long run_start(avl_tree* tree, avl_node* n, unsigned long i, void* key) {
  // The index moves only after a neighbour has compared equal, so it stays on the last match when
  // the loop breaks. The cost grows with the length of the run.
  for (avl_node* p = avl_get_prev(n); p != nullptr; p = avl_get_prev(p), i--)
    if (tree->compare(tree->compare_arg, key, p->key) != 0) break;
  return i;
}
unsigned long run_end(avl_tree* tree, avl_node* n, unsigned long j, void* key) {
  for (avl_node* p = avl_get_next(n); p != nullptr; p = avl_get_next(p), j++)
    if (tree->compare(tree->compare_arg, key, p->key) != 0) break;
  return j;
}

// The greatest key not after key (at_most) or the least key not before it.
int nearest(avl_tree* tree, void* key, void** found, bool at_most) {
  *found = nullptr;
  // Each candidate found later lies between the earlier one and key, so overwriting always
  // improves the result. With 10, 20, 30 and key 25, at_most keeps 20 and the other mode ends with
  // 30.
  for (avl_node* x = real_root(tree); x != nullptr;) {
    int c = tree->compare(tree->compare_arg, key, x->key);
    if (c == 0) {
      *found = x->key;
      return 0;
    }
    if ((c > 0) == at_most) *found = x->key;  // the best so far
    x = c < 0 ? x->left : x->right;
  }
  return *found != nullptr ? 0 : -1;
}

}  // namespace

avl_node* avl_node_new(void* key, avl_node* parent) {
  // The empty parentheses zero the node, so both child pointers start as null.
  avl_node* node = new (std::nothrow) avl_node();
  if (node == nullptr) return nullptr;
  node->key = key;
  node->parent = parent;
  node->rank_and_balance = 0;
  // A single node has an empty left subtree, hence rank 1. Balance 0 is stored as code 1, which
  // makes the whole word 5.
  set_rank(node, 1);
  set_balance(node, 0);
  thread_rwlock_create(&node->lock, __LINE__, "avl");
  return node;
}

avl_tree* avl_tree_new(avl_key_compare_fun_type compare, void* compare_arg) {
  avl_tree* tree = new (std::nothrow) avl_tree();
  if (tree == nullptr) return nullptr;
  // The dummy root gives the real root a parent, so links and rotations need no special case
  // there. Its null key is what stops avl_get_next and avl_get_prev, so stored keys must not be
  // null.
  tree->root = avl_node_new(nullptr, nullptr);
  if (tree->root == nullptr) {
    delete tree;
    return nullptr;
  }
  tree->height = 0;
  tree->length = 0;
  tree->compare = compare;
  tree->compare_arg = compare_arg;
  thread_rwlock_create(&tree->lock, __LINE__, "avl");
  return tree;
}

// Releases keys in ascending order. The node itself goes last, because its right pointer is still
// needed after its key is released.
void avl_free_subtree(avl_node* node, avl_free_key_fun_type free_key_fun) {
  if (node == nullptr) return;
  avl_free_subtree(node->left, free_key_fun);
  if (free_key_fun != nullptr) free_key_fun(node->key);
  avl_free_subtree(node->right, free_key_fun);
  free_node(node);
}

void avl_tree_free(avl_tree* tree, avl_free_key_fun_type free_key_fun) {
  if (tree == nullptr) return;
  if (tree->length != 0) avl_free_subtree(real_root(tree), free_key_fun);
  // The dummy root is freed apart from the others so that its null key does not reach the release
  // function.
  free_node(tree->root);
  thread_rwlock_destroy(&tree->lock);
  delete tree;
}

// Works in two passes: the first goes down to a free place and raises ranks, the second sets
// balances from s down. At most one single or double rotation at s then restores the tree.
int avl_insert(avl_tree* tree, void* key) {
  // The node is made first, so that running out of memory changes nothing.
  avl_node* node = avl_node_new(key, nullptr);
  if (node == nullptr) return -1;
  avl_node* p = real_root(tree);
  if (p == nullptr) {
    node->parent = tree->root;
    tree->root->right = node;
    tree->length++;
    return 0;
  }
  // Ties count as before, which puts a new key ahead of its equals. Both passes use this test, so
  // the comparison must answer alike each time or the second pass would leave the path to the new
  // node.
  auto before = [tree, key](const avl_node* n) {
    return tree->compare(tree->compare_arg, key, n->key) <= 0;
  };
  // s is the deepest node on the path with a non-zero balance, or the real root if there is none;
  // t is its parent. Nodes above s need no change, because s's subtree ends up with its old height
  // whenever s was leaning.
  avl_node* t = tree->root;
  avl_node* s = p;
  for (;;) {
    avl_node* q;
    if (before(p)) {
      add_rank(p, 1);  // the new key will lie in p's left subtree
      q = p->left;
      if (q == nullptr) {
        set_left(p, node);
        break;
      }
    } else {
      q = p->right;
      if (q == nullptr) {
        set_right(p, node);
        break;
      }
    }
    if (balance_of(q) != 0) {
      t = p;
      s = q;
    }
    p = q;
  }
  tree->length++;

  // Every node between s and the new one was balanced; it now leans towards
  // the new node.
  const bool left_of_s = before(s);
  // r is the child of s on the path. It may be the new node itself, in which case the loop below
  // does nothing.
  avl_node* r = left_of_s ? s->left : s->right;
  for (avl_node* x = r; x != node;) {
    if (before(x)) {
      set_balance(x, -1);
      x = x->left;
    } else {
      set_balance(x, +1);
      x = x->right;
    }
  }
  const int a = left_of_s ? -1 : +1;
  // s can be balanced only when it is the real root and the whole path was balanced, so the entire
  // tree has grown by one level.
  if (balance_of(s) == 0) {
    set_balance(s, a);
    tree->height++;
    return 0;
  }
  // s leaned the other way, and the new level evens it out without changing its height.
  if (balance_of(s) == -a) {
    set_balance(s, 0);
    return 0;
  }

  avl_node* top;
  // s already leaned towards a and is now two levels too tall there. Inserting 1, 2, 3 gives s = 1
  // and r = 2, both leaning right, and lifting 2 over 1 restores balance.
  if (balance_of(r) == a) {  // single rotation
    lift(s, r, a);
    set_balance(s, 0);
    set_balance(r, 0);
    top = r;
  } else {  // double rotation about r's child on the side -a
    // Inserting 1, 3, 2 comes here with s = 1, r = 3 and p = 2. The first lift raises p over r,
    // the second raises it over s.
    p = a == +1 ? r->left : r->right;
    lift(r, p, -a);
    lift(s, p, a);
    // p's two subtrees are shared out: the one on side a goes to r, the other to s. Whichever of
    // them receives the shorter one leans away from it. A balance of 0 means that p is the new
    // node and both come out even.
    if (balance_of(p) == a) {
      set_balance(s, -a);
      set_balance(r, 0);
    } else if (balance_of(p) == 0) {
      set_balance(s, 0);
      set_balance(r, 0);
    } else {
      set_balance(s, 0);
      set_balance(r, a);
    }
    set_balance(p, 0);
    top = p;
  }
  // For the dummy root only the right link can match, so a new real root lands in its proper
  // place.
  if (t->right == s)
    set_right(t, top);
  else
    set_left(t, top);
  return 0;
}

int avl_delete(avl_tree* tree, void* key, avl_free_key_fun_type free_key_fun) {
  avl_node* x = real_root(tree);
  if (x == nullptr) return -1;
  for (;;) {
    int c = tree->compare(tree->compare_arg, key, x->key);
    if (c < 0) {
      if (x->left == nullptr) {
        restore_ranks(tree, x);
        return -1;
      }
      // The rank is lowered before it is known whether the key exists; restore_ranks undoes this
      // if the search fails.
      add_rank(x, -1);
      x = x->left;
    } else if (c > 0) {
      if (x->right == nullptr) {
        restore_ranks(tree, x);
        return -1;
      }
      x = x->right;
    } else {
      break;
    }
  }

  if (x->left != nullptr && x->right != nullptr) {
    // The key leaves from its in-order predecessor's node.
    avl_node* y = rightmost(x->left);
    // The keys are swapped, not just copied, so that the node removed below carries the key to be
    // released.
    void* k = x->key;
    x->key = y->key;
    y->key = k;
    // Only x loses a key from its left subtree. The path from x->left to y goes right all the way,
    // so no other rank changes.
    add_rank(x, -1);
    x = y;
  }
  // x now has at most one child, which may be null, and that child can take its place directly.
  avl_node* child = x->left != nullptr ? x->left : x->right;
  avl_node* p = x->parent;
  int side;
  if (p->left == x) {
    set_left(p, child);
    side = -1;
  } else {
    set_right(p, child);
    side = +1;
  }
  // At this moment the balances are not yet restored and length still counts the key, so the
  // release function must not use the tree.
  if (free_key_fun != nullptr) free_key_fun(x->key);
  free_node(x);

  // p's subtree on the given side has lost a level.
  while (p != tree->root) {
    // The parent is saved first because a rotation changes p->parent.
    avl_node* top = p->parent;
    avl_node* new_top = p;
    bool shorter = true;
    // p was even, so it now leans to the other side but keeps its height, and nothing above it is
    // affected.
    if (balance_of(p) == 0) {
      set_balance(p, -side);
      shorter = false;
    } else if (balance_of(p) == side) {
      // p leaned to the side that shrank. It becomes even and one level shorter, so the climb goes
      // on.
      set_balance(p, 0);
    } else {
      // p already leaned away from the shrunken side, so its child q on the taller side must be
      // lifted or must give up a child to be lifted.
      avl_node* q = side == +1 ? p->left : p->right;
      if (balance_of(q) != side) {  // single rotation
        lift(p, q, -side);
        // An even q leaves the subtree as tall as before the deletion, so the climb ends.
        // Otherwise the subtree is one level shorter.
        if (balance_of(q) == 0) {
          set_balance(q, side);
          set_balance(p, -side);
          shorter = false;
        } else {
          set_balance(q, 0);
          set_balance(p, 0);
        }
        new_top = q;
      } else {  // double rotation about r
        avl_node* r = side == +1 ? q->right : q->left;
        lift(q, r, side);
        lift(p, r, -side);
        // lift changes ranks only, so r's balance still describes its old subtrees. The one on the
        // given side went to p, the other to q, and the node that got the shorter one leans away
        // from it.
        if (balance_of(r) == side) {
          set_balance(q, -side);
          set_balance(p, 0);
        } else if (balance_of(r) == -side) {
          set_balance(q, 0);
          set_balance(p, side);
        } else {
          set_balance(q, 0);
          set_balance(p, 0);
        }
        set_balance(r, 0);
        new_top = r;
      }
      replace_child(top, p, new_top);
    }
    if (!shorter) break;
    // This relies on top already pointing at new_top, so the relinking above must come first.
    side = top->left == new_top ? -1 : +1;
    p = top;
  }
  tree->length--;
  return 0;
}

int avl_get_by_key(avl_tree* tree, void* key, void** value_address) {
  avl_node* x = real_root(tree);
  while (x != nullptr) {
    // Among equal keys this returns the one met first from the top, which need not be the first in
    // order.
    int c = tree->compare(tree->compare_arg, key, x->key);
    if (c == 0) {
      *value_address = x->key;
      return 0;
    }
    x = c < 0 ? x->left : x->right;
  }
  return -1;
}

int avl_get_by_index(avl_tree* tree, unsigned long index, void** value_address) {
  avl_node* x = node_by_index(tree, index);
  if (x == nullptr) return -1;
  *value_address = x->key;
  return 0;
}

avl_node* avl_get_first(avl_tree* tree) {
  avl_node* x = real_root(tree);
  if (x == nullptr || x->key == nullptr) return nullptr;
  return leftmost(x);
}

avl_node* avl_get_next(avl_node* node) {
  // The next key is the leftmost one to the right. Without a right subtree it is the nearest
  // ancestor that holds this node on its left.
  if (node->right != nullptr) return leftmost(node->right);
  for (avl_node* x = node; x->parent != nullptr && x->parent->key != nullptr; x = x->parent)
    if (x->parent->left == x) return x->parent;
  return nullptr;
}

avl_node* avl_get_prev(avl_node* node) {
  if (node->left != nullptr) return rightmost(node->left);
  for (avl_node* x = node; x->parent != nullptr && x->parent->key != nullptr; x = x->parent)
    if (x->parent->right == x) return x->parent;
  return nullptr;
}

int avl_walk_subtree(avl_node* node, avl_iter_fun_type iter_fun, void* iter_arg) {
  if (node == nullptr) return 0;
  int rc = avl_walk_subtree(node->left, iter_fun, iter_arg);
  if (rc != 0) return rc;
  // The node's right pointer is read after the callback, so the callback must not remove keys from
  // the tree.
  rc = iter_fun(node->key, iter_arg);
  if (rc != 0) return rc;
  return avl_walk_subtree(node->right, iter_fun, iter_arg);
}

int avl_walk_inorder(avl_tree* tree, avl_iter_fun_type iter_fun, void* iter_arg) {
  if (tree->length == 0) return 0;
  return avl_walk_subtree(real_root(tree), iter_fun, iter_arg);
}

int avl_walk_index_range(avl_tree* tree, avl_iter_index_fun_type iter_fun, unsigned long low,
                         unsigned long high, void* iter_arg) {
  if (high > tree->length) return -1;
  if (low >= high) return 0;
  // Only the last position is looked up by rank; the others follow through avl_get_prev. With low
  // 2 and high 5 the callback receives 2, 1, 0.
  avl_node* node = node_by_index(tree, high - 1);
  for (unsigned long i = high; i > low && node != nullptr; i--, node = avl_get_prev(node))
    if (iter_fun(i - 1 - low, node->key, iter_arg) != 0) return -1;
  return 0;
}

avl_node* avl_index_of_key(avl_tree* tree, void* key, unsigned long* index) {
  avl_node* x = real_root(tree);
  if (x == nullptr) {
    *index = ~0UL;  // no key sorts before it
    return nullptr;
  }
  // m is x's position in the whole tree counted from 1, so x's index is m - 1 throughout the
  // descent.
  unsigned long m = AVL_GET_RANK(x);
  for (;;) {
    int c = tree->compare(tree->compare_arg, key, x->key);
    if (c == 0) {
      *index = m - 1;
      return x;
    }
    if (c < 0) {
      // The key would go just before x, so the last key before it has index m - 2. When x is the
      // first key, m is 1 and this wraps to all ones.
      if (x->left == nullptr) {
        *index = m - 2;
        return nullptr;
      }
      // Taking off x's rank leaves the number of keys ahead of x's subtree; the left child's rank
      // then gives its own position.
      m = m - AVL_GET_RANK(x) + AVL_GET_RANK(x->left);
      x = x->left;
    } else {
      if (x->right == nullptr) {
        *index = m - 1;
        return nullptr;
      }
      m = m + AVL_GET_RANK(x->right);
      x = x->right;
    }
  }
}

int avl_span_of_key(avl_tree* tree, void* key, unsigned long* low, unsigned long* high) {
  unsigned long m;
  avl_node* node = avl_index_of_key(tree, key, &m);
  // An absent key gives an empty range at the index of the last key before it, which is not the
  // place where the key would be inserted.
  if (node == nullptr) {
    *low = *high = m;
    return 0;
  }
  *low = run_start(tree, node, m, key);
  *high = run_end(tree, node, m, key) + 1;
  return 0;
}

int avl_span_between_keys(avl_tree* tree, void* low_key, void* high_key, unsigned long* low,
                          unsigned long* high) {
  if (tree->compare(tree->compare_arg, low_key, high_key) > 0) {
    void* k = low_key;
    low_key = high_key;
    high_key = k;
  }
  unsigned long i, j;
  // For absent keys i and j are the last indexes before them, so i + 1 is the first key inside,
  // and all ones wraps to 0. With 10, 20, 30 and bounds 15 and 30, i is 0 and j is 2, giving [1,
  // 3).
  avl_node* lower = avl_index_of_key(tree, low_key, &i);
  avl_node* higher = avl_index_of_key(tree, high_key, &j);
  *low = lower != nullptr ? run_start(tree, lower, i, low_key) : i + 1;
  *high = (higher != nullptr ? run_end(tree, higher, j, high_key) : j) + 1;
  return 0;
}

int avl_get_at_most(avl_tree* tree, void* key, void** value_address) {
  return nearest(tree, key, value_address, true);
}

int avl_get_at_least(avl_tree* tree, void* key, void** value_address) {
  return nearest(tree, key, value_address, false);
}

int avl_check_balance(avl_node* node) {
  if (node == nullptr) return 0;
  int hl = avl_check_balance(node->left);
  int hr = avl_check_balance(node->right);
  // A wrong node reports height 0 to its parent, so one wrong balance can cause further messages
  // higher up.
  if (balance_of(node) != hr - hl || hl - hr > 1 || hr - hl > 1) {
    fprintf(stderr, "invalid balance at node %ld\n", reinterpret_cast<long>(node->key));
    return 0;
  }
  return (hl > hr ? hl : hr) + 1;
}

int avl_check_parents(avl_node* node, avl_node* expected_parent) {
  if (node == nullptr) return 0;
  if (node->parent != expected_parent) {
    fprintf(stderr, "invalid parent at node %ld\n", reinterpret_cast<long>(node->key));
    return -1;
  }
  // Both subtrees are checked even if the left one fails, so that faults on either side are
  // printed.
  int rc = avl_check_parents(node->left, node);
  int rc2 = avl_check_parents(node->right, node);
  return rc != 0 ? rc : rc2;
}

long avl_check_rank(avl_node* node) {
  if (node == nullptr) return 0;
  long left = avl_check_rank(node->left);
  long right = avl_check_rank(node->right);
  if (static_cast<long>(AVL_GET_RANK(node)) != left + 1)
    fprintf(stderr, "invalid rank at node %ld\n", reinterpret_cast<long>(node->key));
  return left + right + 1;
}

int avl_verify(avl_tree* tree) {
  if (tree->length == 0) return 0;
  avl_check_balance(real_root(tree));
  avl_check_parents(real_root(tree), tree->root);
  avl_check_rank(real_root(tree));
  return 0;
}

int avl_default_key_printer(char* buffer, void* key) { return snprintf(buffer, 256, "%p", key); }

void avl_print_connectors(avl_print_link* link) {
  // The outermost level prints first, since its columns stand furthest left.
  if (link->parent != nullptr) avl_print_connectors(link->parent);
  // A bar is drawn where the direction changes between two levels, because the line from a node to
  // its parent then crosses this row. It takes one column of the width.
  if (link->parent != nullptr && link->parent->parent != nullptr &&
      link->parent->direction != link->direction)
    printf("|%*s", link->width - 1, "");
  else
    printf("%*s", link->width, "");
}

void avl_print_node(avl_key_printer_fun_type key_printer, avl_node* node, avl_print_link* link) {
  char buffer[256];
  int n = key_printer(buffer, node->key);
  if (node->right != nullptr) {
    // The 11 covers the characters around the key text: brackets, balance sign, spaces, a
    // three-digit rank and the closing dash. Children thus line up under the bar that ends this
    // row.
    avl_print_link right = {link, +1, n + 11};
    avl_print_node(key_printer, node->right, &right);
  }
  avl_print_connectors(link);
  // Indexed by balance + 1: a backslash for a taller left side, a dash for even, a slash for a
  // taller right side.
  static constexpr char kBalance[] = {'\\', '-', '/'};
  printf("+-[%c %s %03d]", kBalance[balance_of(node) + 1], buffer, rank_of(node));
  printf(node->left != nullptr || node->right != nullptr ? "-|\n" : "\n");
  if (node->left != nullptr) {
    avl_print_link left = {link, -1, n + 11};
    avl_print_node(key_printer, node->left, &left);
  }
}

void avl_print_tree(avl_tree* tree, avl_key_printer_fun_type key_printer) {
  if (key_printer == nullptr) key_printer = avl_default_key_printer;
  if (tree->length == 0) {
    printf("<empty tree>\n");
    return;
  }
  avl_print_link top = {nullptr, 0, 0};
  avl_print_node(key_printer, real_root(tree), &top);
}

// The wrappers pass on the lock call's result, and one unlock function serves both read and write
// locks.
int avl_tree_rlock(avl_tree* tree) { return thread_rwlock_rlock(&tree->lock, __LINE__, "avl"); }
int avl_tree_wlock(avl_tree* tree) { return thread_rwlock_wlock(&tree->lock, __LINE__, "avl"); }
int avl_tree_unlock(avl_tree* tree) { return thread_rwlock_unlock(&tree->lock, __LINE__, "avl"); }
int avl_node_rlock(avl_node* node) { return thread_rwlock_rlock(&node->lock, __LINE__, "avl"); }
int avl_node_wlock(avl_node* node) { return thread_rwlock_wlock(&node->lock, __LINE__, "avl"); }
int avl_node_unlock(avl_node* node) { return thread_rwlock_unlock(&node->lock, __LINE__, "avl"); }
