// sw_list — the two intrusive list records of the tracker: the tracker's
// tracks (sw_track_list) and one frame's fragments (sw_fragment_list).
//
// Shape: head (first element or null), tail (last element or null) and
// count (number of elements). Elements are doubly linked through their own
// first two fields, next and prev; head has a null prev, tail a null next,
// and both ends are null when count is 0. The list owns nothing by itself:
// whoever unlinks an element decides what happens to it.
//
// The functions take a pointer to the list record and change it in place.
// They are implemented next to their element types (sw_track.cpp,
// sw_fragment.cpp). All accept null arguments and then do nothing.
//
// The header compiles as C99 and as C++.
#ifndef SW_LIST_H
#define SW_LIST_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

struct sw_track;
struct sw_fragment;

typedef struct sw_track_list {
  struct sw_track *head;
  struct sw_track *tail;
  int32_t count;
} sw_track_list;

typedef struct sw_fragment_list {
  struct sw_fragment *head;
  struct sw_fragment *tail;
  int32_t count;
} sw_fragment_list;

// Puts track after the tail: its next becomes null, its prev the old tail.
// The track must not be linked into any list.
void sw_track_list_append(sw_track_list *list, struct sw_track *track);

// Puts track right after `after`; with a null `after` the track becomes the
// head. The track must not be linked into any list. An `after` whose
// successor link does not agree with this list is refused (nothing
// changes). Used by the split step, which places a new piece next to its
// parent.
void sw_track_list_insert_after(sw_track_list *list, struct sw_track *after,
                                struct sw_track *track);

// Joins the track's neighbours (or moves head / tail), lowers count and
// clears the track's own next and prev, so read next before unlinking when
// walking. A track whose links do not agree with this list (its prev does
// not point back at it, or it claims to be an end that the list does not
// have) is left alone: nothing changes.
void sw_track_list_unlink(sw_track_list *list, struct sw_track *track);

// The same for fragments.
void sw_fragment_list_append(sw_fragment_list *list, struct sw_fragment *fragment);
void sw_fragment_list_unlink(sw_fragment_list *list, struct sw_fragment *fragment);

SHARDWATCH_API_END

#ifdef __cplusplus
}

// Shared implementation for both element types: any record whose first two
// fields are `next` and `prev` pointers to its own type.
namespace sw_list_detail {

template <typename List, typename T> void append(List *list, T *e) {
  if (list == nullptr || e == nullptr) {
    return;
  }
  e->next = nullptr;
  e->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = e;
  } else {
    list->head = e;
  }
  list->tail = e;
  ++list->count;
}

template <typename List, typename T> void insert_after(List *list, T *after, T *e) {
  if (list == nullptr || e == nullptr) {
    return;
  }
  if (after != nullptr &&
      !((after->next != nullptr) ? (after->next->prev == after) : (list->tail == after))) {
    return; // `after` is not an element of this list
  }
  T *next = (after != nullptr) ? after->next : list->head;
  e->prev = after;
  e->next = next;
  if (after != nullptr) {
    after->next = e;
  } else {
    list->head = e;
  }
  if (next != nullptr) {
    next->prev = e;
  } else {
    list->tail = e;
  }
  ++list->count;
}

template <typename List, typename T> void unlink(List *list, T *e) {
  if (list == nullptr || e == nullptr) {
    return;
  }
  // O(1) membership check: both neighbours (or the list's ends) must point
  // back at e, otherwise unlinking would corrupt this or another list.
  const bool prev_ok = (e->prev != nullptr) ? (e->prev->next == e) : (list->head == e);
  const bool next_ok = (e->next != nullptr) ? (e->next->prev == e) : (list->tail == e);
  if (!prev_ok || !next_ok) {
    return;
  }
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else {
    list->head = e->next;
  }
  if (e->next != nullptr) {
    e->next->prev = e->prev;
  } else {
    list->tail = e->prev;
  }
  e->next = nullptr;
  e->prev = nullptr;
  --list->count;
}

} // namespace sw_list_detail
#endif

#endif // SW_LIST_H
