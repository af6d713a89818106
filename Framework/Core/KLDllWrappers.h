// Carriers that let another DLL read and rewrite this module's strings and
// byte buffers with this module's own code (the other DLL has its own string
// manager and heap). Build one on the stack for the one outside call; the
// other side never keeps it.
#pragma once

#include <wtypes.h>

#include "KLByteBuffer.h"
#include "KLDllApi.h"
#include "KLString.h"

class KLDllString final : public IKLDllString {
public:
    explicit KLDllString(KLString& target) : m_string(&target) {}

    const wchar_t* GetText() override;
    void SetText(const wchar_t* text, int32_t length) override;
    void Clear() override;
    wchar_t* BeginWrite(int32_t length, bool keepText) override;
    void EndWrite(int32_t length) override;

private:
    KLString* m_string;  // not owned
};

class KLDllBuffer final : public IKLDllBuffer {
public:
    explicit KLDllBuffer(KLByteBuffer& target) : m_buffer(&target) {}

    void SetSize(int64_t size) override;
    uint8_t* GetData() override;
    int64_t GetSize() override;

private:
    KLByteBuffer* m_buffer;  // not owned
};

// out = text, then rewritten by the tools library's translator when there is
// one; without it out keeps the text.
KLString& KLTranslateText(KLString& out, const wchar_t* text);

// A BSTR from another DLL: copied into out at once and freed.
KLString& KLTakeBstr(KLString& out, BSTR text);
