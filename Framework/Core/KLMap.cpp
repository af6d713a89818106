/*
 * Does the type-independent work of the chained hash tables: carving node memory from large
 * blocks, rebuilding and emptying the bucket array, and hashing string keys without regard to
 * case. Typed subclasses supply the bucket choice, node size and node destruction through virtual
 * calls, so entries must be deleted while the subclass part still exists. Only then may the base
 * destructor free the buckets and the arena.
 */
#include "KLMap.h"

#include "KLStringEdit.h"

// ---------------------------------------------------------------------------
// CBlockDataContainer

CBlockDataContainer::~CBlockDataContainer() {
    DeleteBlocks(active);
    DeleteBlocks(full);
}

void CBlockDataContainer::DeleteBlocks(CBlockDataContainerList& list) {
    for (int i = 0; i < list.count; ++i) delete[] reinterpret_cast<uint8_t*>(list.items[i]);
    KLArrayBase::FreeBlock(list.items);
    list.items = nullptr;
    list.count = 0;
    list.capacity = 0;
}

// Skips up to 7 bytes to reach an 8-byte boundary: with the next free address 4 past one, a
// 16-byte node costs 20 bytes, and a block with 18 left gives null and stays unchanged.
static void* CarveFrom(CBlockDataContainerItem* block, int64_t size) {
    uintptr_t next = reinterpret_cast<uintptr_t>(block->Data() + (block->size - block->free));
    int64_t pad = static_cast<int64_t>((8 - next % 8) % 8);
    if (block->free < size || block->free < pad + size) return nullptr;
    block->free -= pad + size;
    return reinterpret_cast<void*>(next + pad);
}

void* CBlockDataContainer::Allocate(int64_t size) {
    for (int i = 0; i < active.count;) {
        CBlockDataContainerItem* block = active.items[i];
        if (void* memory = CarveFrom(block, size)) return memory;
        // Only the first few blocks are kept for the odd node that still fits;
        // retiring the rest keeps the scan short.
        if (i >= kKeptActiveBlocks || block->free < minRemainder) {
            // Added to full before it leaves active, so a throw while that list grows leaves the
            // block owned. The index stays put because the next block moves into this slot.
            full.AddElement(block);
            active.RemoveRange(i, 1);
        } else {
            ++i;
        }
    }
    int64_t dataSize = blockSize > size ? blockSize : size;
    uint8_t* raw = new uint8_t[static_cast<size_t>(sizeof(CBlockDataContainerItem) + dataSize +
                                                   extraPerBlock)];
    auto* block = reinterpret_cast<CBlockDataContainerItem*>(raw);
    block->size = dataSize;
    block->free = dataSize;
    try {
        active.AddElement(block);
    } catch (...) {
        delete[] raw;
        throw;
    }
    // Cannot give null: the data behind the 16-byte header is already aligned, so no padding is
    // taken from the size bytes.
    return CarveFrom(block, size);
}

void CBlockDataContainer::Reset() {
    if (full.count > 0) {
        try {
            active.AppendArray(full);
            KLArrayBase::FreeBlock(full.items);
            full.items = nullptr;
            full.count = 0;
            full.capacity = 0;
        } catch (...) {
            // Out of memory for the longer list: the retired blocks stay
            // retired (and owned), the active ones are still reset below.
        }
    }
    for (int i = 0; i < active.count; ++i) active.items[i]->free = active.items[i]->size;
}

// ---------------------------------------------------------------------------
// KLMapBase

KLMapBase::~KLMapBase() {
    delete[] bucketArray;
    bucketArray = nullptr;
    delete arena;
    arena = nullptr;
}

// The result is one below a power of two: 7 gives 7, 8 gives 15, 100 gives 127. Stopping at 2^31
// keeps it within int32_t.
int32_t KLMapBase::BucketCountFor(int64_t target) {
    int64_t c = 8;
    while (c <= target && c < (int64_t{1} << 31)) c *= 2;
    return static_cast<int32_t>(c - 1);
}

void KLMapBase::ResizeBuckets(int n, bool withSlack) {
    int64_t target = withSlack ? static_cast<int64_t>(n) * 120 / 100 : n;
    int32_t count = BucketCountFor(target);
    KLMapLink** fresh = new KLMapLink*[static_cast<size_t>(count)]();
    KLMapLink** old = bucketArray;
    int32_t oldCount = buckets;
    // Both fields change before the loop, since GetBucketOfNode takes its modulus from buckets.
    // The allocation came first, so a throw there leaves the table as it was.
    bucketArray = fresh;
    buckets = count;
    for (int32_t i = 0; i < oldCount; ++i) {
        for (KLMapLink* node = old[i]; node;) {
            KLMapLink* next = node->next;
            KLMapLink*& head = fresh[GetBucketOfNode(node)];
            node->next = head;
            head = node;
            node = next;
        }
    }
    delete[] old;
}

void KLMapBase::DeleteAllEntries() noexcept {
    if (entries <= 0) return;
    for (int32_t i = 0; i < buckets; ++i) {
        for (KLMapLink* node = bucketArray[i]; node;) {
            KLMapLink* next = node->next;
            DeleteNode(node);
            node = next;
        }
        bucketArray[i] = nullptr;
    }
    entries = 0;
    // Rewound only after the nodes are destroyed, because new nodes will overwrite their memory.
    if (arena) arena->Reset();
}

void* KLMapBase::AllocateNodeMemory() {
    int size = GetNodeSize();
    return arena ? arena->Allocate(size) : ::operator new(static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// String keys

uint32_t KLHashKeyNoCase(const wchar_t* key) {
    // Modulo 2^32 the 64-bit text hash is the same polynomial.
    return static_cast<uint32_t>(KLHashNoCase(key));
}

bool KLKeysEqualNoCase(const wchar_t* key, const KLString& nodeKey) {
    return KLCompareNoCase(KLStringGlobals::Get(), key, nodeKey.GetText()) == 0;
}
