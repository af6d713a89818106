// Named text values with typed accessors and three text forms: a compact
// token form for embedding in other texts, an XML form and a readable
// listing. Names compare ignoring case and keep the spelling of their first
// insertion. Every operation is virtual so that a map can be called through
// its table from another module. Not synchronised.
#pragma once

#include <cstdint>

#include "KLMap.h"
#include "KLString.h"

class KLXmlDocument;

using KLPropertyStorage = KLStringMap<KLString, 0, KLString, const KLString&, 1>;

class KLPropertyMap {
public:
    KLPropertyMap() = default;
    KLPropertyMap(const KLPropertyMap& other) { Assign(other); }
    KLPropertyMap& operator=(const KLPropertyMap& other) {
        Assign(other);
        return *this;
    }
    virtual ~KLPropertyMap();

    // The order of these declarations is the layout of the virtual table.
    virtual bool Exists(const wchar_t* name) const;
    // defaultValue null reads as "".
    virtual KLString GetString(const wchar_t* name, const wchar_t* defaultValue) const;
    // A missing name gives the default; a stored text is parsed whatever it
    // holds (an empty value gives 0, not the default).
    virtual int32_t GetInt(const wchar_t* name, int32_t defaultValue) const;
    virtual int64_t GetInt64(const wchar_t* name, int64_t defaultValue) const;
    // Same as the entry above; pass an int64_t to pick that one.
    virtual uint64_t GetInt64(const wchar_t* name, uint64_t defaultValue) const;
    virtual double GetDouble(const wchar_t* name, double defaultValue) const;
    virtual uint64_t GetPointer(const wchar_t* name, uint64_t defaultValue) const;

    virtual void SetString(const wchar_t* name, const KLString& value, bool removeIfEmpty);
    // Typed setters store text and never remove an entry.
    virtual void SetInt(const wchar_t* name, int32_t value);
    virtual void SetInt64(const wchar_t* name, int64_t value);
    virtual void SetInt64(const wchar_t* name, uint64_t value);
    virtual void SetPointer(const wchar_t* name, uint64_t value);
    virtual void SetDouble(const wchar_t* name, double value);
    virtual void Clear();
    virtual void Remove(const wchar_t* name);
    virtual bool Assign(const KLPropertyMap& other);
    virtual bool Merge(const KLPropertyMap& other);
    // Same count, and every own value equals the other's (case counts); a
    // name the other lacks reads there as "".
    virtual bool IsEqual(const KLPropertyMap& other) const;

    // Appends (count)(name)(value)... in listing order.
    virtual void WriteCompact(KLString& out, bool withEntries) const;
    // position is advanced past what was read; null reads from the start.
    virtual void ReadCompactAt(const KLString& text, int* position);
    virtual void ReadCompact(const KLString& text);
    virtual KLString SaveToXml(const KLString& rootName, bool emptyIfNoEntries, double version) const;
    // False, with the map left empty, when the root is missing or its version differs.
    virtual bool LoadFromXml(const KLString& text, const KLString& rootName, double version);
    virtual void WriteItemsToXml(KLXmlDocument& document) const;
    virtual void ReadItemsFromXml(KLXmlDocument& document);
    // One "prefix name: value suffix" per entry.
    virtual KLString ToText(const KLString& prefix, const KLString& suffix) const;

    // Exists only while the map holds entries.
    KLPropertyStorage* storage = nullptr;

private:
    bool Lookup(const wchar_t* name, KLString& value) const;
};
