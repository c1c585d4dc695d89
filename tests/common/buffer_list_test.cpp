// Static and double buffers, bit arrays, byte access and the intrusive list.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "bsp_common.h"
#include "fake_heap.h"
#include "vexo_mem.h"

namespace {

// Checks byte-level helpers and an intrusive list against memory contents worked out by hand. The
// buffer tests follow a write position through calls that fit, partly fit or are refused.
// Double-buffer caches and the items of the traversal test come from the counting fake heap, so
// its live count shows whether replaced or deleted blocks were given back. That count is shared by
// the whole process, so a test has to bring it back to 0 for the absolute counts in the others to
// hold.
TEST(StaticBuffer, WritesOnlyWhatFits) {
    uint8_t mem[8];
    Buffer_Struct buf;
    Buffer_StaticInit(&buf, mem, sizeof(mem));
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(Buffer_StaticWrite(&buf, data, 4), 4);
    EXPECT_EQ(Buffer_StaticWrite(&buf, data, 10), 4); // 4 bytes left
    EXPECT_EQ(buf.Pos, 8u);
    EXPECT_EQ(memcmp(mem, "\1\2\3\4\1\2\3\4", 8), 0);
    // A full buffer returns 0, while a zero length or a null buffer returns -1, so callers can
    // tell no room from a bad call.
    EXPECT_EQ(Buffer_StaticWrite(&buf, data, 10), 0); // full
    EXPECT_EQ(Buffer_StaticWrite(&buf, data, 0), -1);
    EXPECT_EQ(Buffer_StaticWrite(nullptr, data, 1), -1);
    EXPECT_EQ(buf.Pos, 8u);
}

TEST(DoubleBuffer, TwoCachesSwapAndFree) {
    DBuffer_Struct db;
    // Garbage in each field shows that DBuffer_Init sets the pointers and the length itself and
    // needs no cleared struct.
    memset(&db, 0xA5, sizeof(db));
    DBuffer_Init(&db, 512);
    ASSERT_NE(db.pCache[0], nullptr);
    ASSERT_NE(db.pCache[1], nullptr);
    EXPECT_EQ(db.MaxLen, 512u);
    EXPECT_EQ(fake_heap::live(), 2u);

    // The last argument picks the role: 1 is the current cache, 0 the other one.
    void *cur = DBuffer_GetCache(&db, 1);
    void *other = DBuffer_GetCache(&db, 0);
    EXPECT_NE(cur, other);
    DBuffer_SetDataLen(&db, 100, 1);
    DBuffer_SetDataLen(&db, 7, 0);
    DBuffer_SwapCache(&db);
    EXPECT_EQ(DBuffer_GetCache(&db, 1), other);
    // A length stays with its cache, not with the role. The 7 set on the other cache is read as
    // the current length after the swap.
    EXPECT_EQ(DBuffer_GetDataLen(&db, 1), 7u);
    EXPECT_EQ(DBuffer_GetDataLen(&db, 0), 100u);
    DBuffer_SwapCache(&db);
    EXPECT_EQ(DBuffer_GetCache(&db, 1), cur);

    DBuffer_ReInit(&db, 64);
    // Still two live blocks: had the 512-byte pair been left behind, the count would be 4.
    EXPECT_EQ(fake_heap::live(), 2u);
    EXPECT_EQ(db.MaxLen, 64u);
    DBuffer_DeInit(&db);
    EXPECT_EQ(fake_heap::live(), 0u);
    EXPECT_EQ(db.pCache[0], nullptr);
    EXPECT_EQ(db.pCache[1], nullptr);
    EXPECT_EQ(db.MaxLen, 0u);
}

// Bit sn is in byte sn / 8 under the mask 1 << (sn % 8). Bit 17 is therefore 0x02 in byte 2, and
// bits 0 and 7 together make 0x81 in byte 0.
TEST(Bits, LeastSignificantFirstAcrossBytes) {
    uint8_t bits[4] = {};
    for (uint32_t sn : {0u, 7u, 8u, 17u, 31u})
        BSP_SetBit(bits, sn, 1);
    EXPECT_EQ(bits[0], 0x81);
    EXPECT_EQ(bits[1], 0x01);
    EXPECT_EQ(bits[2], 0x02);
    EXPECT_EQ(bits[3], 0x80);
    BSP_SetBit(bits, 7, 0);
    EXPECT_EQ(bits[0], 0x01);
    for (uint32_t sn = 0; sn < 32; sn++)
        EXPECT_EQ(BSP_TestBit(bits, sn), sn == 0 || sn == 8 || sn == 17 || sn == 31) << sn;
}

TEST(Bytes, BothOrdersAtOddAddresses) {
    uint8_t raw[9] = {};
    // The 32-bit accesses at p and p + 3 cannot both be 4-byte aligned, wherever raw lies, so at
    // least one is misaligned.
    uint8_t *p = raw + 1;
    BytesPutBe32(p, 0x11223344);
    EXPECT_EQ(memcmp(p, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(BytesGetBe32(p), 0x11223344u);
    EXPECT_EQ(BytesGetLe32(p), 0x44332211u);
    EXPECT_EQ(BytesGetBe16(p + 1), 0x2233);
    EXPECT_EQ(BytesGetLe16(p + 1), 0x3322);
    BytesPutLe32(p + 3, 0xA1B2C3D4);
    EXPECT_EQ(memcmp(p + 3, "\xD4\xC3\xB2\xA1", 4), 0);
    BytesPutBe16(p, 0xBEEF);
    BytesPutLe16(p + 2, 0xBEEF);
    EXPECT_EQ(memcmp(p, "\xBE\xEF\xEF\xBE", 4), 0);
    EXPECT_EQ(BSP_Swap16(0x1234), 0x3412);
}

TEST(Bytes, BufferCursorAdvances) {
    uint8_t mem[16] = {};
    Buffer_Struct buf;
    Buffer_StaticInit(&buf, mem, sizeof(mem));
    BytesPut8ToBuf(&buf, 0x01);
    BytesPutBe16ToBuf(&buf, 0x0203);
    BytesPutBe32ToBuf(&buf, 0x04050607);
    BytesPutLe32ToBuf(&buf, 0x0B0A0908);
    // 1 + 2 + 4 + 4 bytes. The little-endian write stores 0x0B0A0908 as 08 09 0A 0B, so the memory
    // simply counts from 1 to 11.
    EXPECT_EQ(buf.Pos, 11u);
    EXPECT_EQ(memcmp(mem, "\1\2\3\4\5\6\7\x08\x09\x0A\x0B", 11), 0);
    // Reads start at Pos and move it as writes do: 1 + 2 + 4 = 7.
    buf.Pos = 1;
    EXPECT_EQ(BytesGetBe16FromBuf(&buf), 0x0203);
    EXPECT_EQ(BytesGetBe32FromBuf(&buf), 0x04050607u);
    EXPECT_EQ(buf.Pos, 7u);
}

struct Item {
    llist_head node; // first, so the node's address is the item's
    int value;
};

// The item comes from the fake heap because llist_traversal frees what it deletes, and that heap
// aborts on a pointer it never gave out. Items on the stack must not go through a deleting walk.
// The node is unset until it is linked.
Item *NewItem(int value) {
    auto *it = static_cast<Item *>(vexo_heap_malloc(sizeof(Item)));
    it->value = value;
    return it;
}

// The list is circular and head is no Item, so the walk ends on coming back to head, before the
// cast.
std::vector<int> Values(llist_head *head) {
    std::vector<int> v;
    for (llist_head *n = head->next; n != head; n = n->next)
        v.push_back(reinterpret_cast<Item *>(n)->value);
    return v;
}

int32_t DeleteAll(void *, void *) {
    return LIST_DEL;
}

// The target is tested before oddness, so an odd target would be found and kept, not deleted.
int32_t DeleteOddFindTarget(void *node, void *param) {
    int v = static_cast<Item *>(node)->value;
    if (v == *static_cast<int *>(param)) return LIST_FIND;
    return v % 2 ? LIST_DEL : LIST_PASS;
}

TEST(List, AddOrderAndDelete) {
    llist_head head;
    INIT_LLIST_HEAD(&head);
    EXPECT_TRUE(llist_empty(&head));
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    llist_add_tail(&a.node, &head);
    EXPECT_EQ(llist_add_tail(&b.node, &head), &b.node);
    llist_add(&c.node, &head);
    // llist_add puts c right behind the head, in front of a and b.
    EXPECT_EQ(Values(&head), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(llist_num(&head), 3u);
    llist_del(&a.node);
    EXPECT_EQ(a.node.next, nullptr);
    EXPECT_EQ(a.node.prev, nullptr);
    llist_del(&a.node); // already unlinked: harmless
    EXPECT_EQ(Values(&head), (std::vector<int>{3, 2}));

    // A head that was never initialised, with null links, counts as empty.
    llist_head blank{nullptr, nullptr};
    EXPECT_EQ(llist_num(&blank), 0u);
}

TEST(List, TraversalDeletesAndFrees) {
    llist_head head;
    INIT_LLIST_HEAD(&head);
    for (int i = 1; i <= 6; i++)
        llist_add_tail(&NewItem(i)->node, &head);

    int target = 4;
    auto *found = static_cast<Item *>(llist_traversal(&head, DeleteOddFindTarget, &target));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, 4);
    EXPECT_EQ(Values(&head), (std::vector<int>{2, 4, 5, 6})); // the walk stopped at 4
    EXPECT_EQ(fake_heap::live(), 4u);

    // No item has the value 0, so this walk reaches the end, returns null and deletes the 5 that
    // the first walk never got to.
    target = 0;
    EXPECT_EQ(llist_traversal(&head, DeleteOddFindTarget, &target), nullptr);
    EXPECT_EQ(Values(&head), (std::vector<int>{2, 4, 6}));

    EXPECT_EQ(llist_traversal(&head, DeleteAll, nullptr), nullptr);
    EXPECT_TRUE(llist_empty(&head));
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(fake_heap::live(), 0u);
}

} // namespace
