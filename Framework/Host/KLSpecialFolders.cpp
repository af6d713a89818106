/*
 * Finds the application-data and data folders and reads host settings, drawing on the shell, the
 * tools library and the per-process block. Both folder queries clear their output, fill it from
 * the preferred source and finish in NormalizeFolder, so an empty result stays empty and any other
 * gets its long name and trailing backslash. Text from the tools library arrives as a BSTR and
 * goes through one small holder that frees it.
 */
#include "KLSpecialFolders.h"

#include <windows.h>
#include <shlobj.h>

#include <atomic>

#include "KLDllManager.h"
#include "KLFileSystem.h"
#include "KLPath.h"
#include "KLProcessInfo.h"
#include "KLStringEdit.h"
#include "KLToolsPointer.h"

namespace {

constexpr int kShellPathRoom = 2080;

// SHELL32 is bound on first use so that loading the module does not pull it in.
using GetFolderLocationFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, PIDLIST_ABSOLUTE*);
using PathFromIdListFn = BOOL(WINAPI*)(PCIDLIST_ABSOLUTE, LPWSTR);

struct ShellFunctions {
    GetFolderLocationFn getFolderLocation = nullptr;
    PathFromIdListFn pathFromIdList = nullptr;
};

// The function-local static does the lookup once, even with several threads arriving together. A
// missing DLL or export leaves its pointer null, which callers must test. The DLL stays loaded
// because the pointers remain in use.
const ShellFunctions& ShellApi() {
    static const ShellFunctions functions = [] {
        ShellFunctions f;
        if (HMODULE shell = LoadLibraryW(L"shell32.dll")) {
            f.getFolderLocation = reinterpret_cast<GetFolderLocationFn>(
                reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderLocation")));
            f.pathFromIdList = reinterpret_cast<PathFromIdListFn>(
                reinterpret_cast<void*>(GetProcAddress(shell, "SHGetPathFromIDListW")));
        }
        return f;
    }();
    return functions;
}

// Copies the BSTR and frees it, also when the copy throws.
class BstrHolder {
public:
    ~BstrHolder() {
        if (value) SysFreeString(value);
    }
    BSTR value = nullptr;
};

}  // namespace

// An empty path is left alone, so that "no folder" never becomes a lone backslash. An empty long
// form keeps the path as it was given.
void KLFileSystem::NormalizeFolder(KLString& path) {
    if (path.IsEmpty()) return;
    KLString longForm;
    KLGetLongPathName(longForm, path);
    if (!longForm.IsEmpty() && wcscmp(longForm, path) != 0) path = longForm;
    KLEnsureTrailingBackslash(path);
}

KLString& KLQueryAppDataFolder(KLString& out) {
    out.Empty();
    const ShellFunctions& shell = ShellApi();
    PIDLIST_ABSOLUTE list = nullptr;
    if (shell.getFolderLocation && shell.pathFromIdList &&
        SUCCEEDED(shell.getFolderLocation(nullptr, CSIDL_APPDATA | CSIDL_FLAG_NO_ALIAS, nullptr, 0, &list)) &&
        list) {
        // SHGetPathFromIDListW assumes MAX_PATH; the larger room is kept anyway.
        wchar_t* buffer = out.GetBuffer(kShellPathRoom, false, false);
        buffer[0] = 0;
        // After a failure the buffer's content is not relied on: it becomes "" before its length
        // is measured.
        if (!shell.pathFromIdList(list, buffer)) buffer[0] = 0;
        out.ReleaseBuffer(static_cast<int32_t>(wcsnlen(buffer, kShellPathRoom)));
        KLEnsureTrailingBackslash(out);
    }
    // Outside the branch, so a list that came back beside a failure code is released too.
    if (list) CoTaskMemFree(list);
    KLFileSystem::NormalizeFolder(out);
    return out;
}

KLString& KLGetAppDataFolder(KLString& out) {
    KLQueryAppDataFolder(out);
    KLFileSystem::NormalizeFolder(out);
    return out;
}

KLString& KLGetDataFolder(KLString& out) {
    out.Empty();
    if (IKLTools* tools = KLToolsPointer()) {
        if (IKLProductInfo* product = tools->GetProductInfo(false)) {
            BstrHolder folder;
            product->GetDataFolder(&folder.value);
            if (folder.value) out = folder.value;
        }
    }
    if (out.IsEmpty()) {
        KLGetProcessInfo()->GetDataFolder(out);
        KLFileSystem::NormalizeFolder(out);
        out.AppendFolder(KLString(L"Kelvane"));
        out.AppendFolder(KLString(L"Generic"));
    }
    KLFileSystem::NormalizeFolder(out);
    return out;
}

KLSettingsSection::KLSettingsSection(const wchar_t* name) {
    // The load is requested before the pointer is read. Without a pointer m_section stays empty
    // and GetString answers its default.
    KLDllManager::Get().LoadToolsDll(KLString());
    if (IKLTools* tools = KLToolsPointer()) m_section.Attach(tools->OpenSettingsSection(name, 0, 0));
}

KLSettingsSection::~KLSettingsSection() = default;

KLString KLSettingsSection::GetString(const wchar_t* key, const KLString& defaultValue) const {
    if (!m_section) return defaultValue;
    BstrHolder text;
    m_section->GetString(&text.value, key, defaultValue, 0, L"", 0);
    // A null BSTR gives "" here, not defaultValue, which the call above has already been given.
    return KLString(text.value ? text.value : L"");
}
