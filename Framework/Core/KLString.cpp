/*
 * Implements reference-counted UTF-16 strings whose header sits directly before the text, and the
 * manager that allocates, recycles and frees their blocks. A KLString holds one text pointer:
 * copies share a block by raising its refCount, while a direct write goes through GetBuffer, which
 * locks a private block, and ReleaseBuffer, which records the length and unlocks it. A block goes
 * back to the manager named in its header, so strings of different managers can be mixed. An empty
 * string may point at its manager's static block, which is neither counted nor freed.
 */
#include "KLString.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <new>

#include "KLNumber.h"
#include "KLOwnedPtr.h"

// Any value other than KLStringReadyValue sends Get to CreateModuleInstance.
constinit std::atomic<int32_t> KLStringGlobalsReadyMarker{0x35F2AB21};
constinit KLStringGlobals* KLStringGlobalsInstance = nullptr;

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));

namespace {

KLStringHeader* HeaderOf(wchar_t* text) { return reinterpret_cast<KLStringHeader*>(text) - 1; }

// Locked blocks are never shared and static blocks never counted.
bool IsShareable(const KLStringHeader* h) { return h->refCount != KLStringRefLocked; }

}  // namespace

// ---------------------------------------------------------------------------
// The manager

KLStringGlobals::KLStringGlobals(Detached) {
    InitializeCriticalSection(&cacheLock);
    cachedCount = 0;
    for (auto& slot : cache) slot = nullptr;

    // Bypasses the cache and gets a block with room for just the NUL. The static state set next
    // makes ReleaseBlock leave it alone, so no string can free it.
    KLStringHeader* h = Allocate(0, false);
    InterlockedExchange(&h->refCount, KLStringRefStatic);
    h->owner = this;
    staticEmptyText = h->Text();
    staticEmptyText[0] = 0;

    BuildCharacterTables(false);
}

KLStringGlobals* KLStringGlobals::CreateModuleInstance() {
    auto* created = new KLStringGlobals(Detached{});
    // The instance is published before the marker, so that Get never answers
    // null. If two threads race here, the loser's manager is simply not used.
    void* previous = InterlockedCompareExchangePointer(
        reinterpret_cast<void* volatile*>(&KLStringGlobalsInstance), created, nullptr);
    KLStringGlobals* winner = previous ? static_cast<KLStringGlobals*>(previous) : created;
    KLStringGlobalsReadyMarker.store(KLStringReadyValue, std::memory_order_release);
    return winner;
}

// The tables are a snapshot of the runtime's locale at the time of the call; a later locale change
// shows in them only after another call.
void KLStringGlobals::BuildCharacterTables(bool setLocale) {
    if (setLocale) _wsetlocale(LC_ALL, L"");
    for (unsigned u = 0; u < 256; ++u) {
        const wint_t c = static_cast<wint_t>(u);
        lowerTable[u] = static_cast<uint16_t>(towlower(c));
        int32_t bits = 0;
        if (iswdigit(c)) bits |= KLCharDigit;
        if (iswalpha(c)) bits |= KLCharAlpha;
        if (iswspace(c)) bits |= KLCharSpace;
        if (iswupper(c)) bits |= KLCharUpper;
        if (iswlower(c)) bits |= KLCharLower;
        if (iswpunct(c)) bits |= KLCharPunct;
        if (iswprint(c) || u == 0xA0) bits |= KLCharPrint;
        classTable[u] = bits;
    }
}

// Returns a block with one reference and uninitialised text; the caller must write the terminator.
// A recycled block keeps its own capacity, which may exceed the request.
KLStringHeader* KLStringGlobals::Allocate(int32_t length, bool useCache) {
    if (length < 0) length = 0;
    if (length > 0x7FFFFFFE) throw std::bad_alloc();  // the capacity must fit its 32-bit field
    const int64_t needed = static_cast<int64_t>(length) + 1;
    KLStringHeader* h = nullptr;

    // The count is first read without the lock, to skip locking when the cache is empty, and
    // tested again inside because another thread may have taken the last block.
    if (useCache && needed < kCacheableCapacity && cachedCount > 0) {
        KLScopedLock lock(&cacheLock);
        if (cachedCount > 0) {
            int best = -1;
            int64_t bestSlack = 0;
            for (int i = 0; i < kCacheSlots; ++i) {
                KLStringHeader* c = cache[i];
                if (c && c->capacity >= needed) {
                    const int64_t slack = c->capacity - needed;
                    if (best < 0 || slack < bestSlack) {
                        best = i;
                        bestSlack = slack;
                    }
                }
                // A close fit ends the search: for 10 needed units, a block of 40 leaves slack 30
                // and the scan goes on, while one of 16 leaves 6 and is taken at once.
                if (best >= 0 && bestSlack <= 15) break;
            }
            if (best >= 0) {
                h = cache[best];
                cache[best] = nullptr;
                InterlockedDecrement(&cachedCount);
            }
        }
    }

    if (!h) {
        void* raw = ::operator new(sizeof(KLStringHeader) + static_cast<size_t>(needed) * sizeof(wchar_t));
        h = static_cast<KLStringHeader*>(raw);
        h->capacity = static_cast<int32_t>(needed);
    }
    h->length = length;
    InterlockedExchange(&h->refCount, 1);
    h->owner = this;
    return h;
}

// The caller must hold the last reference: a cached block may be handed out again by the next
// Allocate.
void KLStringGlobals::Free(KLStringHeader* block) {
    if (!block) return;
    bool cached = false;
    if (block->capacity < kCacheableCapacity && cachedCount < kCacheSlots) {
        KLScopedLock lock(&cacheLock);
        if (cachedCount < kCacheSlots) {
            for (auto& slot : cache) {
                if (!slot) {
                    slot = block;
                    InterlockedIncrement(&cachedCount);
                    cached = true;
                    break;
                }
            }
        }
    }
    if (!cached) ::operator delete(block);
}

wchar_t* KLStringGlobals::CreateEmptyBuffer() {
    KLStringHeader* h = Allocate(0, true);
    h->Text()[0] = 0;
    return h->Text();
}

// The recorded length is the full length although the text is all NULs. A length of 0 or less
// gives the static text, which must not be written.
wchar_t* KLStringGlobals::CreateZeroed(int32_t length) {
    if (length <= 0) return GetEmptyString();
    KLStringHeader* h = Allocate(length, true);
    std::memset(h->Text(), 0, (static_cast<size_t>(length) + 1) * sizeof(wchar_t));
    return h->Text();
}

wchar_t* KLStringGlobals::CreateFromBytes(const char* text) {
    if (!text || !*text) return GetEmptyString();
    const size_t n = std::strlen(text);
    KLStringHeader* h = Allocate(static_cast<int32_t>(n), true);
    wchar_t* out = h->Text();
    // Each byte becomes the unit of the same value, with no code page involved. Where char is
    // signed, byte 0xE9 would become 0xFFE9 without the cast.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[n] = 0;
    return out;
}

// A negative count means text ends at its NUL; otherwise count is a limit or, with countIsExact,
// the length itself, inner NULs included. bufferLength sets the room and also cuts the copy:
// "hello" with count -1 and bufferLength 3 gives "hel". With forceBuffer a zero size still gets
// its own block, which a caller about to write needs.
wchar_t* KLStringGlobals::CreateFromText(const wchar_t* text, int32_t count, int32_t bufferLength,
                                         bool forceBuffer, bool countIsExact, bool useCache) {
    int32_t len = 0;
    if (text) {
        if (count < 0)
            len = static_cast<int32_t>(std::wcslen(text));
        else if (countIsExact)
            len = count;
        else
            len = static_cast<int32_t>(wcsnlen(text, static_cast<size_t>(count)));
    }
    if (bufferLength < 0) bufferLength = len;
    if (bufferLength == 0 && !forceBuffer) return GetEmptyString();

    KLStringHeader* h = Allocate(bufferLength, useCache);
    const int32_t n = bufferLength < len ? bufferLength : len;
    if (n > 0) std::memcpy(h->Text(), text, static_cast<size_t>(n) * sizeof(wchar_t));
    h->Text()[n] = 0;
    h->length = n;
    return h->Text();
}

wchar_t* KLStringGlobals::GetEmptyString() { return staticEmptyText; }

// ---------------------------------------------------------------------------
// Character classes

bool KLIsSpace(wchar_t c) {
    return c < 256 ? (KLStringGlobals::Get()->classTable[c] & KLCharSpace) != 0 : iswspace(c) != 0;
}

bool KLIsDigit(wchar_t c) {
    return c < 256 ? (KLStringGlobals::Get()->classTable[c] & KLCharDigit) != 0 : iswdigit(c) != 0;
}

bool KLIsAlpha(wchar_t c) {
    return c < 256 ? (KLStringGlobals::Get()->classTable[c] & KLCharAlpha) != 0 : iswalpha(c) != 0;
}

wchar_t KLToLower(wchar_t c) {
    return c < 256 ? static_cast<wchar_t>(KLStringGlobals::Get()->lowerTable[c])
                   : static_cast<wchar_t>(towlower(c));
}

// ---------------------------------------------------------------------------
// KLString

KLString::KLString() : m_text(KLStringGlobals::Get()->GetEmptyString()) {}

KLString::KLString(const wchar_t* text)
    : m_text(KLStringGlobals::Get()->CreateFromText(text, -1, -1, false, false, true)) {}

KLString::KLString(const KLString& source) {
    KLStringGlobals* manager = KLStringGlobals::Get();
    KLStringHeader* h = source.Header();
    if (h->length == 0) {
        m_text = manager->GetEmptyString();
    } else if (IsShareable(h) && h->owner == manager) {
        InterlockedIncrement(&h->refCount);
        m_text = source.m_text;
    } else {
        // Locked (its length may be stale) or another module's block.
        m_text = manager->CreateFromText(source.m_text, h->length, -1, false, false, true);
    }
}

KLString::KLString(int32_t value, int32_t minDigits, KLNumberFormatFlags flags) {
    constexpr int kUnits = 32;
    // The digits go straight into the block. Allocate records 32 as the length, so pos must
    // replace it once the text is written.
    KLStringHeader* h = KLStringGlobals::Get()->Allocate(kUnits, true);
    wchar_t* out = h->Text();
    if (minDigits < 0) minDigits = 0;
    if (minDigits > 19) minDigits = 19;
    int pos = 0;
    KLFormatInt64Digits(out, kUnits, pos, value, minDigits, 10,
                        flags & (KLNumPlus | KLNumThousands | KLNumOrdinal | KLNumBlankZeros));
    out[pos] = 0;
    h->length = pos;
    m_text = out;
}

// Delegating first gives SetInt64 a valid string to work on, and the destructor runs if it throws.
KLString::KLString(int64_t value) : KLString() { SetInt64(value, 0, 10); }

KLString& KLString::operator=(const wchar_t* text) {
    // Copied before the old block is released, so text may point into this very string.
    KLString copy(text);
    return Assign(copy);
}

void KLString::ReleaseBlock(KLStringHeader* h) {
    if (h->refCount == KLStringRefStatic) return;
    if (h->refCount == KLStringRefLocked) {
        h->owner->Free(h);
        return;
    }
    if (InterlockedExchangeAdd(&h->refCount, -1) <= 1) h->owner->Free(h);
}

void KLString::Release() { ReleaseBlock(Header()); }

// Shares source's block when it is unlocked and both strings have the same manager, and copies the
// text otherwise. This string keeps its own manager across assignments.
KLString& KLString::Assign(const KLString& source) {
    if (this == &source) return *this;
    KLStringHeader* target = Header();
    KLStringHeader* src = source.Header();

    if (src->length == 0) {
        if (target->length == 0) return *this;
        if (target->refCount < 2) {  // private or locked: keep the block
            m_text[0] = 0;
            target->length = 0;
        } else {
            // Read before the release, which may free the block that holds it.
            IKLStringManager* owner = target->owner;
            ReleaseBlock(target);
            m_text = owner->GetEmptyString();
        }
        return *this;
    }

    IKLStringManager* owner = target->owner;
    const bool wasLocked = target->refCount == KLStringRefLocked;
    // The new text is in hand before the old block goes, so a failed copy
    // leaves this string as it was.
    wchar_t* text;
    if (wasLocked) {
        // A string inside a write gets a private copy, as its holder may go on writing. The
        // pointer that GetBuffer gave earlier is invalid once the old block is released below.
        text = owner->CreateFromText(source.m_text, src->length, -1, false, false, true);
        InterlockedExchange(&HeaderOf(text)->refCount, KLStringRefLocked);  // still inside its write
    } else if (IsShareable(src) && src->owner == owner) {
        InterlockedIncrement(&src->refCount);
        text = source.m_text;
    } else {
        text = owner->CreateFromText(source.m_text, src->length, -1, false, false, true);
    }
    ReleaseBlock(target);
    m_text = text;
    return *this;
}

// Returns a writable pointer with room for length units and a NUL, and locks the block until
// ReleaseBuffer; a negative length asks for the present size. A block used in place keeps its old
// text even when keepText is false.
wchar_t* KLString::GetBuffer(int32_t length, bool exact, bool keepText) {
    KLStringHeader* h = Header();
    if (length < 0) length = -1;
    const int32_t current = h->length;
    wchar_t* fresh;

    if (h->refCount > 1) {
        // Shared or static: copy. -1 is resolved first, so that the caller,
        // who may write the old length, always has the room for it.
        const int32_t want = length < 0 ? current : length;
        fresh = h->owner->CreateFromText(keepText ? m_text : nullptr, current, want, true, true, true);
    } else if (length < 0 || length < h->capacity) {
        InterlockedExchange(&h->refCount, KLStringRefLocked);
        return m_text;
    } else {
        int64_t rounded = length;
        if (!exact) {
            constexpr int64_t kStep = 0x100000;
            if (rounded <= kStep) {
                // Takes the next power of two above the request, so that growing strings
                // reallocate less often: 100 gives 128, and 128 gives 256. Above kStep the size
                // goes up in whole steps, so 1,500,000 gives 2,097,152.
                int64_t p = 1;
                while (p <= rounded) p <<= 1;
                rounded = p;
            } else {
                rounded = (rounded + kStep - 1) / kStep * kStep;
            }
            if (rounded > 0x7FFFFFFE) rounded = length;
        }
        // Inside a write the recorded length may be stale, so the copy then stops at the first
        // NUL.
        const bool countIsExact = h->refCount != KLStringRefLocked;
        // length is at least the capacity here, so the size is never 0 and the static text cannot
        // come back, although forceBuffer is false.
        fresh = h->owner->CreateFromText(keepText ? m_text : nullptr, current,
                                         static_cast<int32_t>(rounded), false, countIsExact, true);
    }

    InterlockedExchange(&HeaderOf(fresh)->refCount, KLStringRefLocked);
    m_text = fresh;
    ReleaseBlock(h);
    return m_text;
}

// A negative length means the text ends at its first NUL; a given one is cut to the room there is.
// With a capacity of 8, a length of 20 becomes 7, which leaves a unit for the NUL.
void KLString::ReleaseBuffer(int32_t length) {
    KLStringHeader* h = Header();
    if (h->refCount == KLStringRefStatic) return;  // nothing was ever written here
    const int32_t last = h->capacity - 1;
    if (length < 0) {
        length = static_cast<int32_t>(wcsnlen(m_text, static_cast<size_t>(h->capacity)));
        if (length > last) {  // the writer left no NUL: keep the text inside its block
            length = last;
            m_text[length] = 0;
        }
    } else {
        if (length > last) length = last;
        m_text[length] = 0;
    }
    h->length = length;
    if (h->refCount == KLStringRefLocked) InterlockedExchange(&h->refCount, 1);
}

void KLString::Empty() {
    KLStringHeader* h = Header();
    if (h->length == 0) return;
    // A sole holder keeps its block and capacity for later writes; a shared block is left to its
    // other holders.
    if (h->refCount < 2) {
        m_text[0] = 0;
        h->length = 0;
        return;
    }
    IKLStringManager* owner = h->owner;
    ReleaseBlock(h);
    m_text = owner->GetEmptyString();
}

KLString& KLString::AssignAnsi(const char* text) {
    if (!text || !*text) {
        Empty();
        return *this;
    }
    const size_t bytes = std::strlen(text);
    const int n = bytes > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int>(bytes);
    wchar_t* out = GetBuffer(n, true, false);
    // n leaves out the NUL, so the conversion writes no terminator and ReleaseBuffer adds it. A
    // failed conversion returns 0 and leaves the string empty.
    const int converted = MultiByteToWideChar(CP_ACP, 0, text, n, out, n);
    ReleaseBuffer(converted > 0 ? converted : 0);
    return *this;
}

// Does nothing after Dismiss. Otherwise the length is forced into the block's range; refCount is
// left alone, so a locked block stays locked.
KLStringWriteGuard::~KLStringWriteGuard() {
    if (!header) return;
    int32_t len = length;
    if (len < 0) len = 0;
    if (len > header->capacity - 1) len = header->capacity - 1;
    header->Text()[len] = 0;
    header->length = len;
}
