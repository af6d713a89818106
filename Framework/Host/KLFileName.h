// A file name is a path or URL text together with a property map of extra
// facts about the file. Its one-string form, XMLFN, carries both through
// interfaces that accept only a text; a plain path stays a plain path.
#pragma once

#include <cstdint>

#include "KLPropertyMap.h"
#include "KLString.h"

using KLFileNameFlags = int32_t;
enum : KLFileNameFlags {
    // The extension of a local path is lower-cased when split.
    KLFileNameLowerCaseExtension = 0x01,
};

class KLFileName {
public:
    // Empty path, no properties, KLFileNameLowerCaseExtension.
    KLFileName();
    // Takes the text and parses it at once (Parse (false)), so that an XMLFN
    // text or a name.ext;data tail is taken apart on entry. Null reads as "".
    KLFileName(const wchar_t* text);
    KLFileName(const KLString& text);
    KLFileName(const KLFileName& other) = default;
    KLFileName& operator=(const KLFileName& other) = default;
    // Releases the property map's storage, then the path.
    ~KLFileName();

    // Interprets path in place: the XMLFN form, or the extension tail whose
    // data after ';' becomes "PostExtensionData". Nothing is reported.
    void Parse(bool clearFirst);
    // The XMLFN text when there is at least one property, else path itself.
    KLString ToText() const;

    // Paths and URLs (KLPath.cpp; the free path functions are in KLPath.h).
    // The path for Windows file calls: file URL made local, '/' as '\'
    // outside URLs, "(Install Drive):" resolved; from 260 characters on the
    // full path (no length limit) behind "\\?\" or "\\?\UNC\".
    KLString GetWindowsPath() const;
    // Fills the parts asked for (null pointers skipped). A folder, name or
    // extension that a path does not yield is left as passed.
    void Split(KLString* root, KLString* folder, KLString* name, KLString* extension) const;
    KLString GetRoot() const;
    KLString GetFolder() const;  // root and folder joined
    KLString GetName() const;
    // "FileType" when set and not empty, else the extension.
    KLString GetFileType() const;
    // The file-system helper of an already loaded tools library when allowed,
    // else a plain file (not a folder) at the Windows path.
    bool Exists(bool allowHelper) const;
    // Bytes, -1 when unknown. A URL is asked (HEAD) only with allowUrl.
    int64_t GetSize(bool allowUrl) const;

    KLString path;
    KLPropertyMap properties;  // names compare ignoring case
    KLFileNameFlags flags;
};

// Names this system gives meaning to.
constexpr const wchar_t* KLPostExtensionDataProperty = L"PostExtensionData";
constexpr const wchar_t* KLFileTypeProperty = L"FileType";

// The text begins with "<XMLFN version=" ignoring case; false for null.
bool KLIsXmlFileName(const wchar_t* text);
