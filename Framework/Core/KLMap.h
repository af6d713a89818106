// Chained hash tables: the names-to-texts map, the string set and the set of
// 64-bit text hashes, with the block arena that the hash set carves its nodes
// from.
//
// Entries are listed bucket by bucket (ascending index), each chain from head
// to tail. New nodes go to the tail of their chain, and a resize re-links every
// node at the head of its new chain, so listing order is part of the observable
// behaviour (property map texts follow it). Nothing here is synchronised.
#pragma once

#include <cstdint>
#include <new>

#include "KLArray.h"
#include "KLString.h"

// ---------------------------------------------------------------------------
// Node arena

// One allocation: this header, then `size` data bytes (plus the arena's extra).
struct CBlockDataContainerItem {
    int64_t size;  // data bytes
    int64_t free;  // data bytes not yet handed out; nodes are carved front to back

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(CBlockDataContainerItem) == 16);

using CBlockDataContainerList = KLArray<CBlockDataContainerItem*, CBlockDataContainerItem*, 1>;

class CBlockDataContainer {
public:
    int64_t blockSize;      // data bytes of a new block (more when one node needs more)
    int64_t minRemainder;   // a block with less free space than this is retired
    int64_t extraPerBlock;  // added to every block allocation
    CBlockDataContainerList active;  // blocks that may still serve, in creation order
    CBlockDataContainerList full;    // retired blocks

    CBlockDataContainer(int64_t blockSize, int64_t minRemainder, int64_t extraPerBlock)
        : blockSize(blockSize), minRemainder(minRemainder), extraPerBlock(extraPerBlock) {}
    CBlockDataContainer(const CBlockDataContainer&) = delete;
    CBlockDataContainer& operator=(const CBlockDataContainer&) = delete;
    virtual ~CBlockDataContainer();

    // size bytes at an 8-byte aligned address; throws when a new block cannot
    // be allocated.
    void* Allocate(int64_t size);
    // Makes every block's memory available again; the blocks are kept.
    void Reset();

private:
    static const int kKeptActiveBlocks = 8;  // kept while they still have any room
    static void DeleteBlocks(CBlockDataContainerList& list);
};

// ---------------------------------------------------------------------------
// Table

// Every node starts with its chain link.
struct KLMapLink {
    KLMapLink* next = nullptr;
};

class KLMapBase {
public:
    int32_t entries = 0;
    int32_t buckets = 0;  // 0 before the first insertion, then 2^k - 1 with k >= 3
    CBlockDataContainer* arena = nullptr;  // owned
    KLMapLink** bucketArray = nullptr;     // chain heads

    KLMapBase() = default;
    KLMapBase(const KLMapBase&) = delete;
    KLMapBase& operator=(const KLMapBase&) = delete;
    // Frees the bucket array and the arena; the entries are gone by then
    // (deleted by the class that knows their type).
    virtual ~KLMapBase();

    virtual void DeleteNode(KLMapLink* node) = 0;
    virtual int GetBucketOfNode(KLMapLink* node) = 0;
    virtual int GetNodeSize() = 0;

    // Rebuilds the bucket array for n entries (n * 1.2 with slack).
    void ResizeBuckets(int n, bool withSlack);
    // Deletes every node; the bucket array stays and the arena's blocks are
    // kept for reuse.
    void DeleteAllEntries() noexcept;

    // The bucket count the table gets when it is rebuilt for `target` entries.
    static int32_t BucketCountFor(int64_t target);

protected:
    // Memory for one node: from the arena when there is one, else the heap.
    void* AllocateNodeMemory();
    // Arena memory only comes back through DeleteAllEntries and the destructor.
    void FreeNodeMemory(void* memory) noexcept {
        if (!arena) ::operator delete(memory);
    }
    // Whether the table must grow before one more entry is linked.
    bool NeedsGrowth() const {
        return buckets <= 0 || static_cast<int64_t>(entries) + 1 > 2 * static_cast<int64_t>(buckets) + 2;
    }
};

// Key of the hash set: a 64-bit case-insensitive text hash.
template <int flag>
struct KLStringHashBase {
    uint64_t hash = 0;
};

template <typename KEY, typename VALUE, int hasValue>
struct KLMapNode : KLMapLink {
    KEY key;
    VALUE value;
};
template <typename KEY, typename VALUE>
struct KLMapNode<KEY, VALUE, 0> : KLMapLink {
    KEY key;
};

// The generic hash and equality below serve only while a leaf object is being
// built or destroyed: the bits and identity of the key argument.
inline uint32_t KLMapIdentityHash(const wchar_t* key) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}
template <int flag>
uint32_t KLMapIdentityHash(KLStringHashBase<flag> key) {
    return static_cast<uint32_t>(key.hash);
}
inline bool KLMapIdentityMatch(const wchar_t* key, const KLString& nodeKey) {
    return key == nodeKey.GetText();
}
template <int flag>
bool KLMapIdentityMatch(KLStringHashBase<flag> key, const KLStringHashBase<flag>& nodeKey) {
    return key.hash == nodeKey.hash;
}

// hasValue 1: nodes carry a value after the key; 0: keys only (sets).
template <typename KEY, typename ARG_KEY, typename VALUE, typename ARG_VALUE, int hasValue>
class KLMap : public KLMapBase {
public:
    using Node = KLMapNode<KEY, VALUE, hasValue>;

    ~KLMap() override { DeleteAllEntries(); }

    void DeleteNode(KLMapLink* node) override { DestroyNode(static_cast<Node*>(node), true); }
    int GetBucketOfNode(KLMapLink* node) override {
        return static_cast<int>(ComputeKeyHash(KeyArgument(static_cast<Node*>(node)->key)) %
                                static_cast<uint32_t>(buckets));
    }
    int GetNodeSize() override { return static_cast<int>(sizeof(Node)); }

    virtual uint32_t ComputeKeyHash(ARG_KEY key) { return KLMapIdentityHash(key); }
    virtual bool KeysMatch(ARG_KEY key, const KEY& nodeKey) { return KLMapIdentityMatch(key, nodeKey); }
    // Releases the node's fields; gives its memory back with free and no arena.
    virtual void DestroyNode(Node* node, bool free) {
        node->~Node();
        if (free) FreeNodeMemory(node);
    }
    // A node holding a copy of the key, an empty value and no successor.
    virtual Node* CreateNode(ARG_KEY key) {
        void* memory = AllocateNodeMemory();
        Node* node = new (memory) Node();
        try {
            node->key = key;
        } catch (...) {
            node->~Node();
            FreeNodeMemory(memory);
            throw;
        }
        return node;
    }

    int GetBucketOfKey(ARG_KEY key) {
        return static_cast<int>(ComputeKeyHash(key) % static_cast<uint32_t>(buckets));
    }

    // The node of the key, or null; keys are compared only by KeysMatch.
    Node* FindNode(ARG_KEY key) {
        if (buckets <= 0) return nullptr;
        for (KLMapLink* n = bucketArray[GetBucketOfKey(key)]; n; n = n->next)
            if (KeysMatch(key, static_cast<Node*>(n)->key)) return static_cast<Node*>(n);
        return nullptr;
    }

    // The node of the key, linked at the tail of its chain when missing.
    Node* FindOrAdd(ARG_KEY key, bool& added) {
        if (Node* found = FindNode(key)) {
            added = false;
            return found;
        }
        added = true;
        if (entries == INT32_MAX) throw std::bad_alloc();
        if (NeedsGrowth()) ResizeBuckets(entries + 1, false);
        Node* node = CreateNode(key);
        KLMapLink** link = &bucketArray[GetBucketOfKey(key)];
        while (*link) link = &(*link)->next;
        *link = node;
        ++entries;
        return node;
    }

private:
    static ARG_KEY KeyArgument(const KEY& key) { return key; }
};

// ---------------------------------------------------------------------------
// Leaf classes: the only kinds the system builds

// Case-insensitive 32-bit string hash: h * 65599 + folded unit, the low half
// of the 64-bit text hash.
uint32_t KLHashKeyNoCase(const wchar_t* key);
bool KLKeysEqualNoCase(const wchar_t* key, const KLString& nodeKey);

// flag 0: keys compare ignoring case, the only kind in use.
template <typename KEY, int flag, typename VALUE, typename ARG_VALUE, int hasValue>
class KLStringMap : public KLMap<KEY, const wchar_t*, VALUE, ARG_VALUE, hasValue> {
    static_assert(flag == 0, "string keys compare ignoring case");

public:
    uint32_t ComputeKeyHash(const wchar_t* key) override { return KLHashKeyNoCase(key); }
    bool KeysMatch(const wchar_t* key, const KEY& nodeKey) override {
        return KLKeysEqualNoCase(key, nodeKey);
    }

    // Copies the key's value; false (value untouched) when the key is absent.
    bool FindValue(const wchar_t* key, VALUE& value)
        requires(hasValue == 1)
    {
        auto* node = this->FindNode(key);
        if (!node) return false;
        value = node->value;
        return true;
    }
};

template <typename KEY, int flag>
class KLStringUniqueList : public KLStringMap<KEY, flag, int, int, 0> {};

// The set of text hashes: many small nodes, carved from its own arena.
template <int flag>
class KLStringCRCUniqueList
    : public KLMap<KLStringHashBase<flag>, KLStringHashBase<flag>, int, int, 0> {
public:
    KLStringCRCUniqueList() {
        this->arena = new CBlockDataContainer(0x10000, this->GetNodeSize(), 0);
    }

    // added false: the hash was already present.
    void AddHash(uint64_t hash, bool& added) { this->FindOrAdd(KLStringHashBase<flag>{hash}, added); }
};

static_assert(sizeof(KLStringMap<KLString, 0, KLString, const KLString&, 1>::Node) == 24);
static_assert(sizeof(KLStringUniqueList<KLString, 0>::Node) == 16);
static_assert(sizeof(KLStringCRCUniqueList<0>::Node) == 16);
