// The folders the module works with (installation, application data, data,
// temporary), each handed out with long names and one trailing backslash, and
// the host settings read through the tools library.
#pragma once

#include "KLOwnedPtr.h"
#include "KLString.h"
#include "KLToolsApi.h"

// The installation folder and the temporary folder are declared with the
// functions that use them (KLPath.h, KLFileSystem.h).

// The user's application-data folder from the shell; "" when the shell fails.
KLString& KLQueryAppDataFolder(KLString& out);
KLString& KLGetAppDataFolder(KLString& out);
// The tools library's data folder, else the per-process data folder's
// "Kelvane\Generic\".
KLString& KLGetDataFolder(KLString& out);

constexpr const wchar_t* KLSettingsPropertiesSection = L"Properties";
constexpr const wchar_t* KLSettingsTempLocationKey = L"File Location - Temp Location";

// An owned settings section of the tools library; empty without the library
// or the section.
class KLSettingsSection {
public:
    explicit KLSettingsSection(const wchar_t* name);
    ~KLSettingsSection();
    KLSettingsSection(const KLSettingsSection&) = delete;
    KLSettingsSection& operator=(const KLSettingsSection&) = delete;

    IKLSettingsSection* Get() const { return m_section.Get(); }
    // A copy of defaultValue without a section.
    KLString GetString(const wchar_t* key, const KLString& defaultValue) const;

private:
    KLOwnedPtr<IKLSettingsSection> m_section;
};
