#ifndef BRAMLO_SUPPORT_AVL_H
#define BRAMLO_SUPPORT_AVL_H

#include <stdint.h>

#include "support/thread.h"

/* A ranked AVL tree of opaque keys.  Every node carries its rank (1 + the size
 * of its left subtree), so positions and keys at positions are found in
 * logarithmic time.  Equal keys may be stored more than once; a new key goes
 * before the stored keys equal to it.  Indexes are 0-based.
 *
 * No operation takes a lock: callers serialise their own use of a tree.  The
 * per-tree and per-node read-write locks exist for callers that want them.
 * The tree owns its nodes; keys stay the caller's until the tree hands them
 * to a release function.  A deletion may move a key into another node, so
 * hold keys, never node pointers, across changes. */

/* Orders two keys: negative, 0 or positive.  Must answer the same every time. */
typedef int (*avl_key_compare_fun_type)(void* compare_arg, void* a, void* b);
/* Called when a key leaves the tree; its result is ignored. */
typedef int (*avl_free_key_fun_type)(void* key);
/* Walk callbacks: 0 to go on. */
typedef int (*avl_iter_fun_type)(void* key, void* iter_arg);
typedef int (*avl_iter_index_fun_type)(unsigned long index, void* key, void* iter_arg);
/* Writes the key's text into a 256-byte buffer; returns its length. */
typedef int (*avl_key_printer_fun_type)(char* buffer, void* key);

typedef struct avl_node avl_node;
typedef avl_node avl_node_t;
struct avl_node {
  void* key; /* null only in the dummy root */
  avl_node* left;
  avl_node* right;
  avl_node* parent; /* the real root's parent is the dummy root */
  /* bits 2-31: rank; bits 0-1: balance code = height(right) - height(left) + 1 */
  uint32_t rank_and_balance;
  thread_rwlock lock;
};

#define AVL_GET_BALANCE(n) ((int)(((n)->rank_and_balance & 3) - 1))
#define AVL_GET_RANK(n) (((n)->rank_and_balance >> 2))
#define AVL_SET_BALANCE(n, b) \
  ((n)->rank_and_balance = (((n)->rank_and_balance & ~3u) | (uint32_t)((b) + 1)))
#define AVL_SET_RANK(n, r) \
  ((n)->rank_and_balance = (((uint32_t)(r) << 2) | ((n)->rank_and_balance & 3u)))

typedef struct avl_tree avl_tree;
typedef avl_tree avl_tree_t;
struct avl_tree {
  avl_node* root;  /* dummy root; its right child is the real root */
  uint32_t height; /* grows with insertions; nothing reads it */
  uint32_t length; /* number of keys */
  avl_key_compare_fun_type compare;
  void* compare_arg;
  thread_rwlock lock;
};

/* One level of the sideways print. */
typedef struct avl_print_link avl_print_link;
typedef avl_print_link avl_print_link_t;
struct avl_print_link {
  avl_print_link* parent; /* the level above; null at the top */
  signed char direction;  /* +1 right child, -1 left child, 0 top */
  int width;              /* column width of the level above */
};

/* Creation and release.  Both constructors return null when memory runs out.
 * A release function may be null (keys are then only dropped). */
avl_node* avl_node_new(void* key, avl_node* parent);
avl_tree* avl_tree_new(avl_key_compare_fun_type compare, void* compare_arg);
void avl_tree_free(avl_tree* tree, avl_free_key_fun_type free_key_fun);
void avl_free_subtree(avl_node* node, avl_free_key_fun_type free_key_fun);

/* 0, or -1 (tree unchanged) when memory runs out. */
int avl_insert(avl_tree* tree, void* key);
/* 0 when a key equal to key was removed (the stored key goes to the release
 * function), -1 when there is none. */
int avl_delete(avl_tree* tree, void* key, avl_free_key_fun_type free_key_fun);

/* 0 and the stored equal key in *value_address, or -1 with nothing stored. */
int avl_get_by_key(avl_tree* tree, void* key, void** value_address);
/* 0 and the key at the 0-based index, or -1 with nothing stored. */
int avl_get_by_index(avl_tree* tree, unsigned long index, void** value_address);

/* In-order navigation; null past either end or for an empty tree. */
avl_node* avl_get_first(avl_tree* tree);
avl_node* avl_get_next(avl_node* node);
avl_node* avl_get_prev(avl_node* node);

/* In-order walks: 0 after a full walk, else the first non-zero callback result. */
int avl_walk_inorder(avl_tree* tree, avl_iter_fun_type iter_fun, void* iter_arg);
int avl_walk_subtree(avl_node* node, avl_iter_fun_type iter_fun, void* iter_arg);
/* Visits the keys at indexes high - 1 down to low, the callback getting
 * index - low.  -1 when high is past the end (nothing called) or a callback
 * returned non-zero; 0 otherwise (also when low >= high). */
int avl_walk_index_range(avl_tree* tree, avl_iter_index_fun_type iter_fun, unsigned long low,
                         unsigned long high, void* iter_arg);

/* The node of an equal key, or null.  *index: the key's index; for an absent
 * key the index of the last key before it (all ones when there is none). */
avl_node* avl_index_of_key(avl_tree* tree, void* key, unsigned long* index);
/* Half-open index ranges [low, high).  span_of_key: exactly the keys equal to
 * key (low == high when absent).  span_between_keys: every key neither before
 * the lower nor after the higher of the two (either order).  Both return 0. */
int avl_span_of_key(avl_tree* tree, void* key, unsigned long* low, unsigned long* high);
int avl_span_between_keys(avl_tree* tree, void* low_key, void* high_key, unsigned long* low,
                          unsigned long* high);

/* Nearest keys: 0 and the greatest key not after / least key not before key,
 * or -1 and null. */
int avl_get_at_most(avl_tree* tree, void* key, void** value_address);
int avl_get_at_least(avl_tree* tree, void* key, void** value_address);

/* Consistency checks; avl_verify writes to standard error only what is wrong
 * and returns 0.  check_balance: the subtree's height, 0 when a balance code
 * is wrong; check_rank: the subtree's size (reports a wrong rank). */
int avl_verify(avl_tree* tree);
int avl_check_balance(avl_node* node);
int avl_check_parents(avl_node* node, avl_node* expected_parent);
long avl_check_rank(avl_node* node);

/* Draws the tree on its side on standard output (root in the first column,
 * right subtrees above).  A null printer prints key pointers. */
void avl_print_tree(avl_tree* tree, avl_key_printer_fun_type key_printer);
void avl_print_node(avl_key_printer_fun_type key_printer, avl_node* node, avl_print_link* link);
void avl_print_connectors(avl_print_link* link);
int avl_default_key_printer(char* buffer, void* key);

/* The tree's and the nodes' own locks; the lock call's result. */
int avl_tree_rlock(avl_tree* tree);
int avl_tree_wlock(avl_tree* tree);
int avl_tree_unlock(avl_tree* tree);
int avl_node_rlock(avl_node* node);
int avl_node_wlock(avl_node* node);
int avl_node_unlock(avl_node* node);

#endif
