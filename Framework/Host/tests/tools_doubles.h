// A tools library for tests: each helper can be present or absent, and every
// helper request records the create flag it came with.
#pragma once

#include <map>
#include <string>

#include "KLToolsApi.h"

// A date helper that knows no dates and no names; tests override what they need.
struct BlankDateHelper : IKLDateHelper {
    double ParseDate(const wchar_t*, int) override { return 0; }
    const wchar_t* GetDayName(int, bool) override { return L""; }
    const wchar_t* GetShortDayName(int, bool) override { return L""; }
    const wchar_t* GetMonthName(int, bool) override { return L""; }
    const wchar_t* GetShortMonthName(int, bool) override { return L""; }
    const wchar_t* GetAmPm(int, bool) override { return L""; }
    const wchar_t* GetShortAmPm(int, bool) override { return L""; }
    const wchar_t* GetAgoText() override { return L""; }
    // Leaves all three codes untouched, so a caller keeps the order it preset, where a real helper
    // would overwrite it with the locale's.
    void GetDateOrder(int*, int*, int*) override {}
};

// Each getter passes its name, its create flag and the matching public field through Note, so a
// test sets a field and later reads requests. The fields are borrowed pointers: the fake deletes
// none of them, and a helper must outlive its use through the fake.
class FakeTools : public IKLTools {
public:
    IKLStringHelper* stringHelper = nullptr;
    IKLTranslator* translator = nullptr;
    IKLProductInfo* productInfo = nullptr;
    IKLLogger* logger = nullptr;
    IKLWaitMessageFactory* waitFactory = nullptr;
    IKLDateHelper* dateHelper = nullptr;
    IKLFileSystemHelper* fileSystemHelper = nullptr;

    // Helper name -> create flags of each request, in order.
    std::map<std::string, std::string> requests;

    void Initialize(bool, HINSTANCE) override {}
    void Uninitialize(bool, HINSTANCE) override {}
    void OnModuleExit(HINSTANCE) override {}

    // The flag is recorded but does not change the answer: with a null field, even create true
    // yields null. Fields are read at call time, so a test may swap a helper between two requests.
    IKLStringHelper* GetStringHelper(bool create) override { return Note("string", create, stringHelper); }
    IKLTranslator* GetTranslator(bool create) override { return Note("translator", create, translator); }
    IKLProductInfo* GetProductInfo(bool create) override { return Note("product", create, productInfo); }
    IKLLogger* GetLogger(bool create) override { return Note("logger", create, logger); }
    IKLWaitMessageFactory* GetWaitMessageFactory(bool create) override {
        return Note("wait", create, waitFactory);
    }
    IKLDateHelper* GetDateHelper(bool create) override { return Note("date", create, dateHelper); }
    IKLFileSystemHelper* GetFileSystemHelper(bool create) override {
        return Note("filesystem", create, fileSystemHelper);
    }

    // These calls leave no trace in requests. Null is an answer the interface allows for each of
    // them, and it leaves the caller nothing to delete.
    IKLReader* GetReaderForPath(const wchar_t*) override { return nullptr; }
    IKLSettingsSection* OpenSettingsSection(const wchar_t*, int, int) override { return nullptr; }
    IKLDecoderFactory* CreateDecoder() override { return nullptr; }
    void OnInstallFolderStored() override {}

private:
    template <typename T>
    T* Note(const char* name, bool create, T* answer) {
        // The first request creates the key and later ones append to it: GetLogger(false) and then
        // GetLogger(true) leave "01" under "logger". A helper that was not requested has no key.
        requests[name] += create ? "1" : "0";
        return answer;
    }
};
