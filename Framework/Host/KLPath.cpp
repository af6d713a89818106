#include "KLPath.h"

#include <cstdlib>
#include <cwchar>

#include "KLFile.h"
#include "KLFileSystem.h"
#include "KLStringEdit.h"
#include "KLToolsPointer.h"

namespace {

constexpr const wchar_t kInstallDrive[] = L"(Install Drive):";
constexpr int kInstallDriveLength = 16;
constexpr int kLongPathLimit = 260;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool ContainsUrlMark(const wchar_t* text) { return text && std::wcsstr(text, L"://") != nullptr; }

bool BeginsNoCase(const wchar_t* text, const wchar_t* prefix, int n) {
    return KLCompareNoCaseN(KLStringGlobals::Get(), text, prefix, n) == 0;
}

bool BeginsWithInstallDrive(const wchar_t* text) {
    return BeginsNoCase(text, kInstallDrive, kInstallDriveLength);
}

KLString Part(const KLString& text, int start, int end) {
    KLString out;
    text.Mid(out, start, end - start);
    return out;
}

void SplitUrl(KLString text, KLString* root, KLString* folder, KLString* name, KLString* extension) {
    // The query and the fragment are no part of the name, and may hold
    // slashes and dots of their own ("a.mp3?u=http://x/b?c"). A converted
    // file URL is a path by now, where '#' is an ordinary character.
    const wchar_t* query = ContainsUrlMark(text.GetText()) ? std::wcspbrk(text.GetText(), L"?#")
                                                          : std::wcschr(text.GetText(), L'?');
    if (query) {
        KLString head;
        text.Left(head, static_cast<int>(query - text.GetText()));
        text = head;
    }
    const wchar_t* s = text.GetText();
    const int n = text.GetLength();
    const wchar_t* mark = std::wcsstr(s, L"://");
    const int rootLength = mark ? static_cast<int>(mark - s) + 3 : 0;

    int lastSeparator = -1;
    for (int k = n - 1; k >= 0; --k)
        if (IsSeparator(s[k])) {
            lastSeparator = k;
            break;
        }

    KLString folderPart, namePart, extensionPart;
    if (lastSeparator < rootLength) {
        folderPart = Part(text, rootLength, n);
    } else {
        folderPart = Part(text, rootLength, lastSeparator + 1);
        namePart = Part(text, lastSeparator + 1, n);
    }
    const wchar_t* dot = std::wcsrchr(namePart.GetText(), L'.');
    if (dot) {
        const int at = static_cast<int>(dot - namePart.GetText());
        const int length = namePart.GetLength() - at - 1;
        if (length == 3 || length == 4) {
            extensionPart = Part(namePart, at + 1, namePart.GetLength());
            namePart = Part(namePart, 0, at);
        }
    }
    if (root) *root = Part(text, 0, rootLength);
    if (folder) *folder = folderPart;
    if (name) *name = namePart;
    if (extension) *extension = extensionPart;
}

void SplitLocal(const KLString& text, bool lowerExtension, KLString* root, KLString* folder,
                KLString* name, KLString* extension) {
    const wchar_t* s = text.GetText();
    const int n = text.GetLength();
    int dot = -1;        // the extension's dot
    int separator = -1;  // the separator that ends the name
    int rootLength = -1;

    for (int k = n - 1; k >= 0 && rootLength < 0; --k) {
        const wchar_t c = s[k];
        if (c == L'.') {
            if (separator < 0 && dot < 0) {
                const bool afterSeparator = k >= 1 && IsSeparator(s[k - 1]);
                const bool afterDotEntry = k >= 2 && IsSeparator(s[k - 2]) && s[k - 1] == L'.';
                if (!afterSeparator && !afterDotEntry) dot = k;
            }
        } else if (IsSeparator(c)) {
            if (k == 1 && IsSeparator(s[0])) {
                // A server name ends only at a backslash.
                const wchar_t* end = n > 3 ? std::wcschr(s + 3, L'\\') : nullptr;
                rootLength = end ? static_cast<int>(end - s) : n;
            } else if (k == 4 && c == L'/' && BeginsNoCase(s, L"/dev", 4)) {
                const wchar_t* end = n > 6 ? std::wcschr(s + 6, L'/') : nullptr;
                rootLength = end ? static_cast<int>(end - s) : n;
            } else if (separator < 0) {
                separator = k;
            }
        } else if (c == L':' && k == 1) {
            rootLength = 2;
        }
    }

    const int nameEnd = dot >= 0 ? dot : n;
    KLString extensionPart;
    if (dot >= 0) {
        extensionPart = Part(text, dot + 1, n);
        if (lowerExtension) extensionPart.MakeLower();
    }

    if (rootLength >= 0) {
        KLString rootPart = Part(text, 0, rootLength);
        if (rootLength == 2 && s[1] == L':') rootPart.MakeUpper();
        if (root) *root = rootPart;
        // The name begins after its separator; a drive followed directly by a
        // name (drive-relative, "C:song.mp3") has none, and keeps that name
        // with an empty folder so that the parts still give the path back.
        const bool driveRelative = separator < 0 && rootLength == 2 && s[1] == L':' && rootLength < nameEnd;
        int nameStart = separator >= 0 ? separator + 1 : (driveRelative ? rootLength : nameEnd);
        if (rootLength > nameStart || (separator >= 0 && rootLength > separator)) {
            // A server name that runs over '/' separators swallows what was
            // taken for the name: the root stands alone.
            if (folder) *folder = L"\\";
            return;
        }
        if (folder) {
            KLString folderPart = Part(text, rootLength, driveRelative ? rootLength : nameStart);
            if (folderPart.IsEmpty() && !driveRelative) folderPart = L"\\";
            *folder = folderPart;
        }
        if (name && nameStart < nameEnd) *name = Part(text, nameStart, nameEnd);
        if (extension && dot >= 0) *extension = extensionPart;
        return;
    }

    if (root) root->Empty();
    if (separator >= 0) {
        if (folder) *folder = Part(text, 0, separator + 1);
        if (name && separator + 1 < nameEnd) *name = Part(text, separator + 1, nameEnd);
    } else if (name && nameEnd > 0) {
        *name = Part(text, 0, nameEnd);
    }
    if (extension && dot >= 0) *extension = extensionPart;
}

}  // namespace

bool KLStripFileUrl(KLString& text) {
    if (!BeginsNoCase(text.GetText(), L"file://", 7)) return false;
    text.CutEnds(7, 0);
    if (BeginsNoCase(text.GetText(), L"localhost/", 10)) text.CutEnds(9, 0);
    return true;
}

void KLFileUrlToPath(KLString& text) {
    if (!KLStripFileUrl(text)) return;
    // A host other than localhost names a server ("file://server/share/a"),
    // unless it is a drive ("file://C:/a"); so does a name behind an empty
    // host and two or more slashes ("file:////server/share/a").
    int leading = 0;
    while (text[leading] == L'/') ++leading;
    const wchar_t* host = text.GetText() + leading;
    const bool server = leading != 1 && host[0] != L'\0' && !(KLIsAlpha(host[0]) && host[1] == L':');
    if (leading > 0) text.CutEnds(leading, 0);
    text.ReplaceChar(L'/', L'\\');
    text.DecodePercent();
    if (server) {
        KLString unc(L"\\\\");
        unc.Append(text);
        text = unc;
    }
}

bool KLResolveInstallDrive(KLString& text) {
    if (!BeginsWithInstallDrive(text.GetText())) return false;
    KLString folder;
    KLGetInstallFolder(folder);
    KLString root;
    // A folder that itself begins with the placeholder would resolve itself
    // without end; it has no root to offer.
    if (!BeginsWithInstallDrive(folder.GetText())) KLGetPathRoot(root, folder.GetText());
    // Without a root the path stays as written, and fails to open: resolved to
    // the current drive it would open another file.
    if (root.IsEmpty()) return false;
    // Every occurrence, ignoring case. KLString::Replace would fall back to an
    // exact-case search without the tools library and leave a placeholder
    // that the test above accepted unresolved.
    KLString out;
    const wchar_t* s = text.GetText();
    const int n = text.GetLength();
    int copied = 0;
    for (int i = 0; i + kInstallDriveLength <= n;) {
        if (BeginsWithInstallDrive(s + i)) {
            out.AppendChars(s + copied, i - copied);
            out.Append(root);
            i += kInstallDriveLength;
            copied = i;
        } else {
            ++i;
        }
    }
    out.AppendChars(s + copied, n - copied);
    text = out;
    return true;
}

KLString KLFileName::GetWindowsPath() const {
    KLString text(path);
    KLFileUrlToPath(text);
    if (!ContainsUrlMark(text.GetText())) text.ReplaceChar(L'/', L'\\');
    KLResolveInstallDrive(text);
    if (text.GetLength() < kLongPathLimit || std::wcsncmp(text.GetText(), L"\\\\?\\", 4) == 0) return text;
    // A URL has no full form; it only gets the prefix.
    if (ContainsUrlMark(text.GetText())) {
        KLString prefixed;
        KLString::ConcatText(prefixed, KLString(L"\\\\?\\"), text.GetText());
        return prefixed;
    }
    // Made full first ("..", relative paths), then "\\?\" or "\\?\UNC\".
    return KLLongPathForm(text);
}

void KLFileName::Split(KLString* root, KLString* folder, KLString* name, KLString* extension) const {
    KLString copy(path);
    KLFileUrlToPath(copy);
    KLResolveInstallDrive(copy);
    if (ContainsUrlMark(path.GetText()))
        SplitUrl(copy, root, folder, name, extension);
    else
        SplitLocal(copy, (flags & KLFileNameLowerCaseExtension) != 0, root, folder, name, extension);
}

KLString KLFileName::GetRoot() const {
    KLString root;
    Split(&root, nullptr, nullptr, nullptr);
    return root;
}

KLString KLFileName::GetFolder() const {
    KLString root, folder;
    Split(&root, &folder, nullptr, nullptr);
    KLString out;
    KLString::Concat(out, root, folder);
    return out;
}

KLString KLFileName::GetName() const {
    KLString name;
    Split(nullptr, nullptr, &name, nullptr);
    return name;
}

KLString KLFileName::GetFileType() const {
    KLString type = properties.GetString(KLFileTypeProperty, L"");
    if (type.IsEmpty()) Split(nullptr, nullptr, nullptr, &type);
    return type;
}

bool KLFileName::Exists(bool allowHelper) const {
    const KLString text = GetWindowsPath();
    if (text.IsEmpty()) return false;
    if (allowHelper) {
        // Only a library that is already loaded is asked: a test of existence
        // never loads it.
        if (IKLTools* tools = KLToolsPointer())
            if (IKLFileSystemHelper* helper = tools->GetFileSystemHelper(true))
                return helper->FileExists(text.GetText(), 0);
    }
    return KLFileSystem::IsPlainFile(text.GetText());
}

int64_t KLFileName::GetSize(bool allowUrl) const {
    if (ContainsUrlMark(path.GetText())) {
        // Asking opens a connection: only when the caller allows it.
        if (!allowUrl) return -1;
        IKLReader* reader = KLCreateGenericReader(path.GetText());
        if (!reader) return -1;
        int64_t size = -1;
        try {
            reader->SetProperty(L"HTTPREQUEST_TYPE", L"HEAD");
            if (reader->Open()) size = reader->GetSize();
        } catch (...) {
            delete reader;
            throw;
        }
        delete reader;
        return size;
    }
    KLFindData found;
    if (!found.Load(*this, nullptr)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(found.data.nFileSizeHigh) << 32) |
                                found.data.nFileSizeLow);
}

void KLNextNumberedPath(KLString& path) {
    const KLFileName file(path);
    KLString root, folder, name;
    file.Split(&root, &folder, &name, nullptr);
    name.IncrementNumberSuffix();
    KLString out;
    KLString::Concat(out, root, folder);
    out.Append(name);
    const KLString type = file.GetFileType();
    if (!type.IsEmpty()) {
        out.AppendChar(L'.');
        out.Append(type);
    }
    path = out;
}

void KLGetLongPathName(KLString& out, const KLString& path) {
    constexpr DWORD kRoom = 2080;
    wchar_t buffer[kRoom];
    const DWORD written = GetLongPathNameW(path.GetText(), buffer, kRoom);
    // A long form that does not fit answers its needed size and writes nothing.
    if (written == 0 || written >= kRoom)
        out.Empty();
    else
        out.AssignChars(buffer, static_cast<int>(written));
}

void KLGetFullPathName(KLString& out, const KLString& path) {
    wchar_t buffer[kLongPathLimit];
    if (_wfullpath(buffer, path.GetText(), kLongPathLimit))
        out = buffer;
    else
        out.Empty();
}

void KLGetPathRoot(KLString& out, const wchar_t* text) {
    out = KLFileName(text).GetRoot();
}

void KLGetPathFolder(KLString& out, const wchar_t* text) {
    out = KLFileName(text).GetFolder();
}
