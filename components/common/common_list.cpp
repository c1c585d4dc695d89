// Intrusive circular doubly linked list.
#include "bsp_common.h"
#include "vexo_mem.h"

extern "C" {

// Links nodes into a ring through the head, so insertion and removal need no special case for
// either end. A head must point at itself before anything is added. Removed nodes get null links,
// which makes a second removal skip the unlinking.
static void prvListInsert(llist_head *p, llist_head *prev, llist_head *next) {
    next->prev = p;
    p->next = next;
    p->prev = prev;
    prev->next = p;
}

void llist_add(llist_head *p, llist_head *head) {
    prvListInsert(p, head, head->next);
}

llist_head *llist_add_tail(llist_head *p, llist_head *head) {
    prvListInsert(p, head->prev, head);
    return p;
}

void llist_del(llist_head *entry) {
    if (entry->next && entry->prev) {
        entry->next->prev = entry->prev;
        entry->prev->next = entry->next;
    }
    entry->next = nullptr;
    entry->prev = nullptr;
}

void *llist_traversal(llist_head *head, CBFuncEx_t cb, void *pData) {
    if (!head->next) return nullptr;
    for (llist_head *node = head->next, *next; node != head; node = next) {
        next = node->next; // read before the callback may have the node removed
        int32_t r = cb(node, pData);
        if (r > 0) return node;
        if (r < 0) {
            llist_del(node);
            // The node pointer itself is freed, so the link must sit at the start of a runtime
            // heap block, and a callback that already freed the node must not return a negative
            // value.
            vexo_heap_free(node);
        }
    }
    return nullptr;
}

int llist_empty(const llist_head *head) {
    return head->next == head;
}

uint32_t llist_num(const llist_head *head) {
    if (!head->next) return 0;
    uint32_t n = 0;
    for (const llist_head *node = head->next; node != head; node = node->next)
        n++;
    return n;
}

} // extern "C"
