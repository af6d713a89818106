/*
 * Keeps named values as text in a hash map that is allocated on the first insert and deleted with
 * the last entry, so a null storage stands for an empty map. Typed setters turn numbers into text
 * and pass them to SetString; typed getters find the text through Lookup and parse it. The compact
 * and XML readers clear the map and then refill it through SetString, while the writers and the
 * comparison walk the buckets with ForEachEntry.
 */
#include "KLPropertyMap.h"

#include "KLEncoding.h"
#include "KLFormat.h"
#include "KLNumber.h"
#include "KLStringSearch.h"
#include "KLXmlDocument.h"

namespace {

using Node = KLPropertyStorage::Node;

// Listing order: buckets ascending, each chain head to tail.
template <typename Visit>
void ForEachEntry(const KLPropertyStorage* storage, Visit visit) {
    // A null storage is a map without entries, so callers need no check of their own.
    if (!storage) return;
    // The link to the next node is read after the visit, so a visitor must not remove the node it
    // is given.
    for (int32_t b = 0; b < storage->buckets; ++b)
        for (KLMapLink* n = storage->bucketArray[b]; n; n = n->next) visit(*static_cast<Node*>(n));
}

// The dot separator keeps stored text independent of the locale it was written under.
KLString DoubleText(double value) {
    KLString text;
    text.SetDouble(value, -1, false, 0, KLDblDotSeparator);
    return text;
}

KLString PointerText(uint64_t value) {
    // The argument array holds pointers, so the argument has to live until the format call
    // returns.
    const KLFormatArg arg = KLFormatArg::MakeInt64(static_cast<int64_t>(value));
    const KLFormatArg* args[] = {&arg};
    KLString text;
    KLFormatString(L"%p", args, 1, text);
    return text;
}

}  // namespace

KLPropertyMap::~KLPropertyMap() { delete storage; }

bool KLPropertyMap::Lookup(const wchar_t* name, KLString& value) const {
    return storage && storage->FindValue(name, value);
}

bool KLPropertyMap::Exists(const wchar_t* name) const { return storage && storage->FindNode(name); }

KLString KLPropertyMap::GetString(const wchar_t* name, const wchar_t* defaultValue) const {
    KLString value;
    // The default replaces only a missing name; an entry stored as "" comes back as "".
    if (!Lookup(name, value) && defaultValue) value = defaultValue;
    return value;
}

// The typed getters answer a missing name with the default itself: sending it
// through text would not give back INT_MIN (the parsers saturate at -MAX) nor
// doubles that the text form cannot hold.

int32_t KLPropertyMap::GetInt(const wchar_t* name, int32_t defaultValue) const {
    KLString value;
    return Lookup(name, value) ? KLTextToInt(value.GetText()) : defaultValue;
}

int64_t KLPropertyMap::GetInt64(const wchar_t* name, int64_t defaultValue) const {
    KLString value;
    return Lookup(name, value) ? KLTextToInt64(value.GetText()) : defaultValue;
}

uint64_t KLPropertyMap::GetInt64(const wchar_t* name, uint64_t defaultValue) const {
    // The cast to int64_t selects the signed overload; without it this method would call itself.
    // Values from 2^63 up travel as negative numbers: 2^64-1 is stored as "-1" and the cast back
    // restores it.
    return static_cast<uint64_t>(GetInt64(name, static_cast<int64_t>(defaultValue)));
}

double KLPropertyMap::GetDouble(const wchar_t* name, double defaultValue) const {
    KLString value;
    return Lookup(name, value) ? KLTextToDouble(value.GetText()) : defaultValue;
}

uint64_t KLPropertyMap::GetPointer(const wchar_t* name, uint64_t defaultValue) const {
    KLString value;
    if (!Lookup(name, value)) return defaultValue;
    const wchar_t* text = value.GetText();
    // Skips the prefix so that only the digits reach the parser. The second character is read only
    // when the first is '0', so an empty text is not read past its end.
    if (text[0] == L'0' && text[1] == L'x') text += 2;
    return KLHexToUInt64(text);
}

void KLPropertyMap::SetString(const wchar_t* name, const KLString& value, bool removeIfEmpty) {
    if (removeIfEmpty && value.IsEmpty()) {
        Remove(name);
        return;
    }
    if (!storage) storage = new KLPropertyStorage();
    try {
        bool added;
        // Insert and overwrite share this path, so it does not matter whether the node is new.
        storage->FindOrAdd(name, added)->value = value;
    } catch (...) {
        // Keep "storage only while there are entries" even when growing failed.
        if (storage->entries == 0) Clear();
        throw;
    }
}

void KLPropertyMap::SetInt(const wchar_t* name, int32_t value) { SetString(name, KLString(value), false); }

void KLPropertyMap::SetInt64(const wchar_t* name, int64_t value) {
    SetString(name, KLString(value), false);
}

void KLPropertyMap::SetInt64(const wchar_t* name, uint64_t value) {
    SetInt64(name, static_cast<int64_t>(value));
}

void KLPropertyMap::SetPointer(const wchar_t* name, uint64_t value) {
    SetString(name, PointerText(value), false);
}

void KLPropertyMap::SetDouble(const wchar_t* name, double value) {
    SetString(name, DoubleText(value), false);
}

void KLPropertyMap::Clear() {
    delete storage;
    // The pointer must be reset, because the other methods take a non-null storage as usable and
    // the destructor deletes it again.
    storage = nullptr;
}

void KLPropertyMap::Remove(const wchar_t* name) {
    if (!storage || storage->buckets <= 0) return;
    // Holds the address of the pointer that leads to the current node, so the head and later nodes
    // are unlinked the same way. Removing B from A, B, C writes C into A's next field.
    KLMapLink** link = &storage->bucketArray[storage->GetBucketOfKey(name)];
    for (; *link; link = &(*link)->next) {
        Node* node = static_cast<Node*>(*link);
        if (!storage->KeysMatch(name, node->key)) continue;
        // Read before the node is destroyed, since its next field is gone afterwards.
        KLMapLink* successor = node->next;
        storage->DestroyNode(node, true);
        *link = successor;
        --storage->entries;
        break;
    }
    if (storage->entries <= 0) Clear();
}

bool KLPropertyMap::Assign(const KLPropertyMap& other) {
    // Must come before Clear, which would otherwise delete the entries about to be copied.
    if (&other == this) return true;
    Clear();
    if (other.storage && other.storage->entries > 0) {
        storage = new KLPropertyStorage();
        try {
            ForEachEntry(other.storage, [&](Node& node) {
                bool added;
                storage->FindOrAdd(node.key.GetText(), added)->value = node.value;
            });
        } catch (...) {
            if (storage->entries == 0) Clear();
            throw;
        }
    }
    return true;
}

bool KLPropertyMap::Merge(const KLPropertyMap& other) {
    if (&other == this || !other.storage) return true;
    // The other map wins on shared names and own names it lacks stay: {a=1, b=2} merged with {b=3,
    // c=4} gives {a=1, b=3, c=4}. Empty values are copied too, as removal is switched off.
    ForEachEntry(other.storage, [&](Node& node) { SetString(node.key.GetText(), node.value, false); });
    return true;
}

bool KLPropertyMap::IsEqual(const KLPropertyMap& other) const {
    if (&other == this) return true;
    const int32_t own = storage ? storage->entries : 0;
    const int32_t theirs = other.storage ? other.storage->entries : 0;
    // The walk below looks only at own names, so without this check {a=1} would equal {a=1, b=2}.
    if (own != theirs) return false;
    bool equal = true;
    ForEachEntry(storage, [&](Node& node) {
        // A visitor cannot stop the walk; after the first difference the remaining visits just
        // return.
        if (!equal) return;
        const KLString value = other.GetString(node.key.GetText(), nullptr);
        const int32_t n = value.GetLength();
        if (n != node.value.GetLength()) {
            equal = false;
            return;
        }
        for (int32_t i = 0; i < n; ++i)
            if (value[i] != node.value[i]) {
                equal = false;
                return;
            }
    });
    return equal;
}

void KLPropertyMap::WriteCompact(KLString& out, bool withEntries) const {
    // Without entries a count of 0 is still written, which ReadCompactAt reads back as an empty
    // map.
    const int32_t count = withEntries && storage ? storage->entries : 0;
    out.AppendToken(KLString(count).GetText());
    if (count <= 0) return;
    ForEachEntry(storage, [&](Node& node) {
        out.AppendToken(node.key.GetText());
        out.AppendToken(node.value.GetText());
    });
}

void KLPropertyMap::ReadCompactAt(const KLString& text, int* position) {
    // The text may be one of this map's own values.
    const KLString source(text);
    Clear();
    int start = 0;
    // Bound to the caller's variable when there is one, so each read advances it directly and the
    // caller can go on with whatever follows the map.
    int& pos = position ? *position : start;
    const int count = source.ReadTokenInt(pos, 0);
    KLString name, value;
    for (int i = 0; i < count; ++i) {
        const int before = pos;
        source.ReadToken(pos, name);
        source.ReadToken(pos, value);
        // A repeated name overwrites: the pairs a=1 and A=2 leave one entry, spelled "a", with the
        // value 2.
        SetString(name.GetText(), value, false);
        // A read that did not move fails the same way every time after it:
        // the remaining pairs would all be the empty pair just stored, so a
        // damaged count cannot keep the loop going for billions of rounds.
        if (pos == before) break;
    }
}

void KLPropertyMap::ReadCompact(const KLString& text) {
    int pos = 0;
    ReadCompactAt(text, &pos);
}

KLString KLPropertyMap::SaveToXml(const KLString& rootName, bool emptyIfNoEntries, double version) const {
    KLString result;
    // LoadFromXml accepts this empty text as an empty map.
    if (emptyIfNoEntries && !storage) return result;

    KLXmlDocument document;
    document.flags |= KLXmlIgnoreCase;
    document.Parse();
    WriteItemsToXml(document);

    KLString versionText;
    versionText.SetDouble(version, 1, true, 0, 0);

    result.AppendChar(L'<');
    result.Append(rootName);
    // The numbers passed to AppendChars are the literal lengths without the terminator, with each
    // escape counted as one character; change them together with the text.
    result.AppendChars(L" version=\"", 10);
    result.Append(versionText);
    result.AppendChars(L"\">\r\n", 4);
    result.Append(document.text);
    result.AppendChars(L"</", 2);
    result.Append(rootName);
    result.AppendChar(L'>');
    return result;
}

bool KLPropertyMap::LoadFromXml(const KLString& text, const KLString& rootName, double version) {
    KLXmlDocument document;
    document.text = text;  // taken before Clear: the text may be one of our values
    Clear();
    if (document.text.IsEmpty()) return true;

    // Before the parse: it matches end tags to start tags by name.
    document.flags |= KLXmlIgnoreCase;
    document.Parse();
    if (document.nextUnused <= 1) return false;
    const int32_t root = document.LocateElement(0, 0, rootName.GetText());
    if (root == 0) return false;

    document.SelectElement(root);
    if (KLTextToDouble(document.ReadAttribute(root, L"version").GetText()) != version) return false;

    // ReadItemsFromXml searches below document.parent, so the root is entered first. The failing
    // returns all come before this point, which keeps enter and leave paired.
    document.EnterElement();
    ReadItemsFromXml(document);
    document.LeaveElement();
    return true;
}

void KLPropertyMap::WriteItemsToXml(KLXmlDocument& document) const {
    ForEachEntry(storage, [&](Node& node) {
        // The new element has to be appended first, because the name is then written to
        // document.current.
        document.AppendItemElement(node.value.GetText());
        document.WriteNameAttribute(document.current, node.key.GetText());
    });
}

void KLPropertyMap::ReadItemsFromXml(KLXmlDocument& document) {
    Clear();
    for (;;) {
        const int32_t item = document.LocateElement(document.parent, document.current, L"Item");
        if (item == 0) break;
        // Moves the search start forward; without it the next round would find the same item
        // again.
        document.SelectElement(item);
        const KLString name = document.ReadAttribute(item, L"Name");
        SetString(name.GetText(), document.ReadElementData(item), false);
    }
}

KLString KLPropertyMap::ToText(const KLString& prefix, const KLString& suffix) const {
    KLString result;
    ForEachEntry(storage, [&](Node& node) {
        const KLFormatArg a = KLFormatArg::MakeWideText(prefix.GetText());
        const KLFormatArg b = KLFormatArg::MakeWideText(node.key.GetText());
        const KLFormatArg c = KLFormatArg::MakeWideText(node.value.GetText());
        const KLFormatArg d = KLFormatArg::MakeWideText(suffix.GetText());
        const KLFormatArg* args[] = {&a, &b, &c, &d};
        // Nothing is put between entries, so the suffix has to bring any line break. Prefix "- ",
        // name "a", value "1" and suffix ";" give "- a: 1;".
        KLFormatString(L"%s%s: %s%s", args, 4, result);
    });
    return result;
}
