// The module's shared UTF-16 string and its string manager.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class IKLStringManager;
class KLStringGlobals;

// Lives directly before the text of every string block; other modules that
// carry the same framework read it, so the layout is fixed.
struct KLStringHeader {
    IKLStringManager* owner;
    int32_t length;
    int32_t capacity;          // units for text, NUL included
    volatile LONG refCount;    // see the KLStringRef* states below

    wchar_t* Text() { return reinterpret_cast<wchar_t*>(this + 1); }
};
static_assert(offsetof(KLStringHeader, owner) == 0);
static_assert(offsetof(KLStringHeader, length) == 8);
static_assert(offsetof(KLStringHeader, capacity) == 12);
static_assert(offsetof(KLStringHeader, refCount) == 16);
static_assert(sizeof(KLStringHeader) == 24, "text starts right after the header");

constexpr LONG KLStringRefStatic = 0x7FFFFC17;  // INT_MAX - 1000: the static empty string
constexpr LONG KLStringRefLocked = -1;          // being written between GetBuffer and ReleaseBuffer

// Character class bits of the manager's table for units 0..255.
enum KLCharClass : int32_t {
    KLCharDigit = 0x01,
    KLCharAlpha = 0x02,
    KLCharSpace = 0x04,
    KLCharUpper = 0x08,
    KLCharLower = 0x10,
    KLCharPunct = 0x20,
    KLCharPrint = 0x40,
};

using KLNumberFormatFlags = uint32_t;

// No virtual destructor: a manager is never deleted through this interface.
class IKLStringManager {
public:
    virtual KLStringHeader* Allocate(int32_t length, bool useCache) = 0;
    virtual void Free(KLStringHeader* block) = 0;
    virtual wchar_t* CreateEmptyBuffer() = 0;
    virtual wchar_t* CreateZeroed(int32_t length) = 0;
    virtual wchar_t* CreateFromBytes(const char* text) = 0;
    virtual wchar_t* CreateFromText(const wchar_t* text, int32_t count, int32_t bufferLength,
                                    bool forceBuffer, bool countIsExact, bool useCache) = 0;
    virtual wchar_t* GetEmptyString() = 0;

protected:
    ~IKLStringManager() = default;
};

constexpr int32_t KLStringReadyValue = static_cast<int32_t>(0xB23A8C33);

// Constant-initialised so that they hold their values before any dynamic
// initialiser of the module runs.
extern std::atomic<int32_t> KLStringGlobalsReadyMarker;
extern KLStringGlobals* KLStringGlobalsInstance;

class KLStringGlobals final : public IKLStringManager {
public:
    static constexpr int kCacheSlots = 16;
    static constexpr int32_t kCacheableCapacity = 1032;  // blocks below this are recycled

    // A manager that is not the module's own; tests use it to watch the cache
    // and to make blocks that belong to "another module".
    struct Detached {};
    explicit KLStringGlobals(Detached);

    KLStringGlobals(const KLStringGlobals&) = delete;
    KLStringGlobals& operator=(const KLStringGlobals&) = delete;

    KLStringHeader* Allocate(int32_t length, bool useCache) override;
    void Free(KLStringHeader* block) override;
    wchar_t* CreateEmptyBuffer() override;
    wchar_t* CreateZeroed(int32_t length) override;
    wchar_t* CreateFromBytes(const char* text) override;
    wchar_t* CreateFromText(const wchar_t* text, int32_t count, int32_t bufferLength,
                            bool forceBuffer, bool countIsExact, bool useCache) override;
    wchar_t* GetEmptyString() override;

    void BuildCharacterTables(bool setLocale);

    // The module's manager, created on first use.
    static KLStringGlobals* Get() {
        if (KLStringGlobalsReadyMarker.load(std::memory_order_acquire) == KLStringReadyValue)
            return KLStringGlobalsInstance;
        return CreateModuleInstance();
    }

    uint16_t LowerCase(uint32_t unit) const { return lowerTable[unit & 0xFF]; }
    int32_t CharClass(uint32_t unit) const { return classTable[unit & 0xFF]; }

    CRITICAL_SECTION cacheLock;
    wchar_t* staticEmptyText;
    KLStringHeader* cache[kCacheSlots];
    volatile LONG cachedCount;
    uint16_t lowerTable[256];
    int32_t classTable[256];

private:
    static KLStringGlobals* CreateModuleInstance();
};

// The static initialiser that makes the manager at load time (placed among the
// module's ordered statics).
struct KLInitStringManager {
    KLInitStringManager() { KLStringGlobals::Get(); }
};

// Class tests through the manager's table below 256, the runtime above.
bool KLIsSpace(wchar_t c);
bool KLIsDigit(wchar_t c);
bool KLIsAlpha(wchar_t c);
wchar_t KLToLower(wchar_t c);

class KLString {
public:
    KLString();                                   // ConstructEmpty
    KLString(const wchar_t* text);                // ConstructFromText
    KLString(const KLString& source);             // ConstructCopy
    explicit KLString(int32_t value, int32_t minDigits = 0, KLNumberFormatFlags flags = 0);  // ConstructFromInt
    explicit KLString(int64_t value);             // ConstructFromInt64
    ~KLString() { Release(); }

    KLString& operator=(const KLString& source) { return Assign(source); }
    KLString& operator=(const wchar_t* text);

    KLString& Assign(const KLString& source);
    KLString& AssignAnsi(const char* text);

    wchar_t* GetBuffer(int32_t length, bool exact, bool keepText);
    void ReleaseBuffer(int32_t length);
    void Empty();

    // Numbers (KLNumber.cpp).
    void SetInt64(int64_t value, int minDigits = 0, int base = 10);
    void SetDouble(double value, int decimals, bool fixed, int minIntegerDigits, uint32_t flags);

    // Editing, comparison and hashing (KLStringEdit.cpp).
    // Case-insensitive; a null text compares as "".
    int CompareNoCase(const wchar_t* text) const;

    // New strings; this string is not changed, and out may be any string,
    // this one or a source included. Each answers out.
    static KLString& Concat(KLString& out, const KLString& a, const KLString& b);
    static KLString& ConcatText(KLString& out, const KLString& a, const wchar_t* text);
    KLString& Mid(KLString& out, int start, int count) const;  // count < 0 gives ""
    KLString& Left(KLString& out, int n) const;
    KLString& Right(KLString& out, int n) const;

    void AppendChars(const wchar_t* text, int n);  // exactly n units; null appends nothing
    void Append(const KLString& other);            // this string itself doubles it
    void AppendChar(wchar_t c);
    void AssignChars(const wchar_t* text, int n);   // exactly n units, NULs included
    void AssignText(const wchar_t* text, bool handleBom);
    void SetDigit(uint8_t digit);

    void CutEnds(int nStart, int nEnd);
    void Trim();
    int ReplaceChar(wchar_t from, wchar_t to);  // answers the count replaced
    void MakeUpper();
    void MakeLower();

    void AppendFolder(const KLString& name);  // one backslash between, one after
    void IncrementNumberSuffix();             // "a" -> "a (1)" -> "a (2)"

    bool EndsWithBackslash() const;
    bool EndsWithX64Folder() const;  // ends in "\x64\", any case
    // @@EDIT-MEMBERS@@

    // Search, replace and tokens.
    // (KLStringSearch.cpp; the hit list type is in KLStringSearch.h.)
    // One match found by Replace.
    struct KLStringReplaceHit {
        int32_t patternIndex;
        int32_t position;
    };
    // Replaces any of count patterns in one left-to-right pass, or with
    // keepMatch wraps each match in before/after instead. Answers the number
    // of matches; with none the string is left untouched.
    int Replace(const wchar_t* const* find, const wchar_t* const* replace, int count,
                bool caseSensitive, bool keepMatch, const wchar_t* before, const wchar_t* after);
    // Finds the text between open and close (ignoring case) from `from` on.
    // Needs the tools library; without it the answer is false.
    bool FindBetween(int& start, int& end, const wchar_t* open, const wchar_t* close, int from,
                     bool includeMarkers, bool nested, bool toEndIfUnclosed) const;
    // out receives the rest of the line after marker ("" when not found).
    void ExtractLineAfter(KLString& out, const wchar_t* marker, bool toEnd) const;
    // Appends "(" count ":" text ")"; null counts as "".
    void AppendToken(const wchar_t* text);
    // Reads the token at pos; on failure out is empty.
    bool ReadToken(int& pos, KLString& out) const;
    int ReadTokenInt(int& pos, int defaultValue) const;
    // @@SEARCH-MEMBERS@@

    // Text encodings (KLEncoding.cpp).
    // This string becomes the UTF-8 decoding of the bytes that source's units
    // carry in their low 8 bits; source may be this string.
    KLString& AssignUtf8Bytes(const KLString& source);
    void EncodeBase64(const uint8_t* bytes, int count);
    bool DecodeBase64(struct KLByteBuffer& out) const;  // always true
    void DecodePercent();
    void EscapeXml(uint32_t flags);  // KLXmlEscapeFlags (KLEncoding.h)
    // @@ENCODING-MEMBERS@@

    // Formatting (KLFormat.cpp).
    // @@FORMAT-MEMBERS@@

    const wchar_t* GetText() const { return m_text; }
    operator const wchar_t*() const { return m_text; }
    int32_t GetLength() const { return Header()->length; }
    bool IsEmpty() const { return Header()->length == 0; }
    wchar_t operator[](int32_t i) const { return m_text[i]; }

    KLStringHeader* Header() const { return reinterpret_cast<KLStringHeader*>(m_text) - 1; }

private:
    // Drops this string's reference; the pointer is left dangling for the caller to replace.
    void Release();
    static void ReleaseBlock(KLStringHeader* h);

    wchar_t* m_text;
};
static_assert(sizeof(KLString) == sizeof(void*));

// Kept by code that writes straight into a new or locked block: if an
// exception passes, the text is terminated at the recorded length so that the
// string can be released normally.
struct KLStringWriteGuard {
    KLString* target;
    int32_t length;
    KLStringHeader* header;

    KLStringWriteGuard(KLString* t, KLStringHeader* h) : target(t), length(0), header(h) {}
    ~KLStringWriteGuard();
    void Dismiss() { header = nullptr; }
};

// Free functions beside the string, by area; each area's own header may hold more.
// @@EDIT-FREE@@
// @@ENCODING-FREE@@
// @@FORMAT-FREE@@
