#include "KLFileName.h"

#include <cwchar>

#include "KLEncoding.h"
#include "KLStringEdit.h"
#include "KLXmlDocument.h"

namespace {

constexpr const wchar_t kXmlPrefix[] = L"<XMLFN version=";
constexpr int kXmlPrefixLength = 15;

// '&', '<', '>', double quotes and control characters; apostrophes stay.
constexpr uint32_t kItemEscape = 0x02 | KLXmlEscapeQuote | KLXmlEscapeControl;

bool IsFilenameItem(const KLString& name) {
    return KLCompareNoCase(KLStringGlobals::Get(), name.GetText(), L"Filename") == 0;
}

void AppendEscaped(KLString& out, const KLString& text) {
    KLString escaped(text);
    escaped.EscapeXml(kItemEscape);
    out.Append(escaped);
}

}  // namespace

bool KLIsXmlFileName(const wchar_t* text) {
    if (!text) return false;
    return KLCompareNoCaseN(KLStringGlobals::Get(), text, kXmlPrefix, kXmlPrefixLength) == 0;
}

KLFileName::KLFileName() : flags(KLFileNameLowerCaseExtension) {}

KLFileName::KLFileName(const wchar_t* text) : path(text ? text : L""), flags(KLFileNameLowerCaseExtension) {
    Parse(false);
}

KLFileName::KLFileName(const KLString& text) : path(text), flags(KLFileNameLowerCaseExtension) {
    Parse(false);
}

KLFileName::~KLFileName() {
    properties.Clear();
}

void KLFileName::Parse(bool clearFirst) {
    if (clearFirst) properties.Clear();

    if (KLIsXmlFileName(path.GetText())) {
        KLXmlDocument document;
        document.text = path;
        document.Parse();
        document.flags |= KLXmlIgnoreCase;
        path.Empty();
        if (document.nextUnused <= 1) return;  // no element was recorded

        const int32_t root = document.LocateElement(0, 0, L"XMLFN");
        if (root == 0) return;
        document.SelectElement(root);
        if (std::wcscmp(document.ReadAttribute(root, L"version").GetText(), L"1.0") != 0) return;

        document.EnterElement();
        for (;;) {
            const int32_t item = document.LocateElement(document.parent, document.current, L"Item");
            if (item == 0) break;
            document.SelectElement(item);
            const KLString name = document.ReadAttribute(item, L"Name");
            const KLString data = document.ReadElementData(item);
            if (IsFilenameItem(name))
                path = data;  // a later Filename item overrides an earlier one
            else
                properties.SetString(name.GetText(), data, false);
        }
        return;
    }

    // name.ext;data: only a short extension before the ';' counts, and no
    // separator after it, so that a ';' inside a folder name ("x.y;z\file")
    // or a URL is left alone: cutting there would name another file.
    if (std::wcsstr(path.GetText(), L"://") || path.EndsWithBackslash()) return;
    const wchar_t* text = path.GetText();
    const wchar_t* semicolon = std::wcsrchr(text, L';');
    const wchar_t* dot = std::wcsrchr(text, L'.');
    if (!semicolon || !dot || dot > semicolon) return;
    if (std::wcspbrk(semicolon + 1, L"\\/")) return;
    const int64_t between = semicolon - dot - 1;
    if (between < 1 || between > 5) return;

    const int32_t cut = static_cast<int32_t>(semicolon - text);
    KLString data;
    path.Mid(data, cut + 1, path.GetLength() - cut - 1);
    properties.SetString(KLPostExtensionDataProperty, data, false);
    KLString head;
    path.Left(head, cut);
    path = head;
}

KLString KLFileName::ToText() const {
    if (!properties.storage || properties.storage->entries <= 0) return path;

    KLString out(L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">");
    AppendEscaped(out, path);
    out.AppendChars(L"</Item>", 7);
    for (int32_t b = 0; b < properties.storage->buckets; ++b) {
        for (KLMapLink* n = properties.storage->bucketArray[b]; n; n = n->next) {
            const auto& node = *static_cast<const KLPropertyStorage::Node*>(n);
            out.AppendChars(L"<Item Name=\"", 12);
            // Escaped like the values: a name holding quotes or markup must
            // not be able to add items (a Filename among them) when read back.
            AppendEscaped(out, node.key);
            out.AppendChars(L"\">", 2);
            AppendEscaped(out, node.value);
            out.AppendChars(L"</Item>", 7);
        }
    }
    out.AppendChars(L"</XMLFN>", 8);
    return out;
}
