// Singly linked lists of untyped pointers (the small list utilities of the extractor).
#include "list_utils.h"

#include <cstdlib>

ListNode *list_node(void *data)
{
    auto *node = static_cast<ListNode *>(malloc(sizeof(ListNode)));
    if (node) {
        node->data = data;
        node->next = nullptr;
    }
    return node;
}

void list_free(ListNode **head)
{
    if (!head)
        return;
    // Iterative, so a long list cannot exhaust the stack.
    ListNode *node = *head;
    while (node) {
        ListNode *next = node->next;
        free(node);
        node = next;
    }
    *head = nullptr;
}

ListNode *list_tail(ListNode *list)
{
    while (list && list->next)
        list = list->next;
    return list;
}

// Walks from the front, as nodes have no back link. The result is also null when node is the first
// one or not in the list.
ListNode *list_previous(ListNode *node, ListNode *list)
{
    if (!node)
        return nullptr;
    for (; list; list = list->next)
        if (list->next == node)
            return list;
    return nullptr;
}

// Only the old tail's link changes, so a chain of nodes can be appended whole. The node is
// returned even when there was no list to link it to, so the caller can take it as the new head.
ListNode *list_append(ListNode *node, ListNode *list)
{
    if (list)
        list_tail(list)->next = node;
    return node;
}

ListNode *list_insert(ListNode *node, ListNode **head)
{
    if (head && *head && node) {
        node->next = *head;
        *head = node;
    }
    return node;
}

int list_find(ListNode *node, ListNode *list)
{
    for (; list; list = list->next)
        if (list == node)
            return 1;
    return 0;
}

int list_remove_one(ListNode *node, ListNode **head)
{
    // The membership test comes first so that list_previous below cannot return null for a node
    // other than the head.
    if (!head || !node || !list_find(node, *head))
        return 0;
    if (*head == node)
        *head = node->next;
    else
        list_previous(node, *head)->next = node->next;
    // Detached but not freed: the node is left to the caller.
    node->next = nullptr;
    return 1;
}

size_t list_size(ListNode *list)
{
    size_t n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

ListNode *list_element_at_index(size_t index, ListNode *list)
{
    // Index 0 stops before any step; an index past the end runs off the list and gives null.
    while (list && index--)
        list = list->next;
    return list;
}

ListNode *list_remove_at_index(size_t index, ListNode **head)
{
    if (!head)
        return nullptr;
    ListNode *node = list_element_at_index(index, *head);
    if (node)
        list_remove_one(node, head);
    return node;
}

void list_insert_at_index(size_t index, ListNode *node, ListNode **head)
{
    if (!head || !*head || !node || index == 0)
        return;
    // An index equal to the size appends: for a list of two, index 2 finds the second node here.
    ListNode *before = list_element_at_index(index - 1, *head);
    if (!before)
        return;
    node->next = before->next;
    before->next = node;
}

void *list_popleft(ListNode **head)
{
    // This null looks the same as a first node whose data is null; test the head to tell them
    // apart.
    if (!head || !*head)
        return nullptr;
    ListNode *first = *head;
    void *data = first->data;
    *head = first->next;
    free(first);
    return data;
}
