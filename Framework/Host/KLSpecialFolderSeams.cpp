// The installation and temporary folders, kept apart from the other special
// folders: test programs of the path and file functions link those functions
// without the per-process block and supply these two themselves.
#include <windows.h>

#include "KLFileSystem.h"
#include "KLPath.h"
#include "KLProcessInfo.h"
#include "KLSpecialFolders.h"

KLString& KLGetInstallFolder(KLString& out) {
    KLGetProcessInfo()->GetInstallFolder(out);
    KLFileSystem::NormalizeFolder(out);
    return out;
}

KLString& KLGetTempFolder(KLString& out) {
    KLString value;
    {
        KLSettingsSection section(KLSettingsPropertiesSection);
        value = section.GetString(KLSettingsTempLocationKey, KLString());
        // "/..." is a path of another platform, never a folder here.
        if (!value.IsEmpty() && value[0] == L'/') value.Empty();
        if (!value.IsEmpty()) {
            value.AppendFolder(KLString(L"Kelvane"));
            if (!KLFileSystem::MakeDirectoryTree(value)) {
                if (section.Get()) section.Get()->ReportBadValue(KLSettingsTempLocationKey);
                value.Empty();
            }
        }
    }
    if (value.IsEmpty()) {
        KLGetDataFolder(value);
        value.AppendFolder(KLString(L"Temp"));
        KLFileSystem::MakeDirectoryTree(value);
    }
    out = value;
    KLFileSystem::NormalizeFolder(out);
    return out;
}
