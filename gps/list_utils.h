// Singly linked list of untyped pointers. A list is a pointer to its first node, null when
// empty. Nodes never own their data: freeing a list frees the nodes only.
#pragma once

#include <cstddef>

struct ListNode {
    void *data;
    ListNode *next;
};

ListNode *list_node(void *data);                    // null when out of memory
void list_free(ListNode **head);                    // frees every node; *head becomes null
ListNode *list_tail(ListNode *list);
ListNode *list_previous(ListNode *node, ListNode *list);
ListNode *list_append(ListNode *node, ListNode *list);   // no-op on an empty list
ListNode *list_insert(ListNode *node, ListNode **head);  // in front; no-op on an empty list
int list_find(ListNode *node, ListNode *list);
int list_remove_one(ListNode *node, ListNode **head);
size_t list_size(ListNode *list);
ListNode *list_element_at_index(size_t index, ListNode *list);
ListNode *list_remove_at_index(size_t index, ListNode **head);
void list_insert_at_index(size_t index, ListNode *node, ListNode **head);
void *list_popleft(ListNode **head);                // frees the first node, returns its data
