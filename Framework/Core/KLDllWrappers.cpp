#include "KLDllWrappers.h"

#include <oleauto.h>

#include <cwchar>

#include "KLToolsPointer.h"

// ---------------------------------------------------------------------------
// KLDllString

const wchar_t* KLDllString::GetText() { return m_string->GetText(); }

void KLDllString::SetText(const wchar_t* text, int32_t length) {
    // A length without a text would copy from nowhere: treat it as empty.
    if (!text) length = 0;
    if (length < 0) {
        const size_t n = std::wcslen(text);
        length = n > 0x7FFFFFFEu ? 0x7FFFFFFE : static_cast<int32_t>(n);
    }
    m_string->AssignChars(text, length);
}

void KLDllString::Clear() { m_string->Empty(); }

wchar_t* KLDllString::BeginWrite(int32_t length, bool keepText) {
    // Beyond this the block's capacity (length + NUL) no longer fits its field.
    constexpr int32_t kMaxLength = 0x7FFFFFFE;
    if (length > kMaxLength) length = kMaxLength;
    return m_string->GetBuffer(length, false, keepText);
}

void KLDllString::EndWrite(int32_t length) {
    KLStringHeader* h = m_string->Header();
    // Without an open write the block may be shared or static: the other side
    // must not place a NUL or a length in it.
    if (h->refCount != KLStringRefLocked) return;
    // The length comes from another DLL: keep both the NUL and the scan for
    // one inside the block.
    const int32_t last = h->capacity - 1;
    if (length < 0)
        length = static_cast<int32_t>(wcsnlen(m_string->GetText(), static_cast<size_t>(last)));
    else if (length > last)
        length = last;
    m_string->ReleaseBuffer(length);
}

// ---------------------------------------------------------------------------
// KLDllBuffer

void KLDllBuffer::SetSize(int64_t size) {
    if (size <= 0) {
        m_buffer->size = 0;  // the block stays for the next write
    } else if (size > m_buffer->size) {
        // On failure the size stays as it was; the other side checks GetSize.
        m_buffer->Extend(size - m_buffer->size, false, 0, true);
    } else {
        m_buffer->size = size;
    }
}

uint8_t* KLDllBuffer::GetData() { return m_buffer->capacity == 0 ? nullptr : m_buffer->data; }

int64_t KLDllBuffer::GetSize() { return m_buffer->size; }

// ---------------------------------------------------------------------------

KLString& KLTranslateText(KLString& out, const wchar_t* text) {
    out = text;
    if (out.IsEmpty()) return out;
    IKLTools* tools = KLToolsPointer();
    if (IKLTranslator* translator = tools ? tools->GetTranslator(true) : nullptr) {
        KLDllString carrier(out);
        translator->Translate(&carrier);
    }
    return out;
}

KLString& KLTakeBstr(KLString& out, BSTR text) {
    if (!text) {
        out.Empty();
        return out;
    }
    // Freed even when the copy runs out of memory.
    struct Freer {
        BSTR text;
        ~Freer() { SysFreeString(text); }
    } freer{text};
    out = static_cast<const wchar_t*>(text);
    return out;
}
