/*
 * Supplies the common part of readers in two forms. VBaseReader keeps the settings, properties and
 * listener, and gives default answers for optional operations that a derived reader may override.
 * CWrappingReader instead hands its calls to the reader in m_wrapped, so that reader's state and
 * overrides decide the result; SetFirstFlag is the exception and stops at the wrapper.
 * ResolveSeekTarget turns an offset and origin into an absolute position for seeking.
 */
#include "KLReader.h"

#include <oleauto.h>

#include "KLStringArray.h"

namespace {

constexpr int64_t kInt64Max = INT64_MAX;

// A new BSTR even for the empty text: callers rely on never getting null.
KLBstrHolder NewBstr(const KLString& text) {
    // The length is passed along, so zeros inside the text are kept. The holder returned owns the
    // string.
    return KLBstrHolder{SysAllocStringLen(text.GetText(), static_cast<UINT>(text.GetLength()))};
}

}  // namespace

// ---------------------------------------------------------------------------
// VBaseReader

VBaseReader::~VBaseReader() {
    // The derived parts are already destroyed here, so virtual calls the listener makes on this
    // reader reach the base versions. A listener must stay valid until the reader is gone or
    // another one, or null, is set.
    if (m_listener) m_listener->ReaderDestroyed(this);
}

int VBaseReader::GetState() { return m_state; }

bool VBaseReader::OpenForWriting() { return false; }

int64_t VBaseReader::GetSizeOrZero() {
    // Errors and unknown sizes reported as negative numbers become 0: -1 gives 0.
    const int64_t size = GetSize();
    return size < 1 ? 0 : size;
}

bool VBaseReader::Reserved2() { return false; }

bool VBaseReader::GetSecondFlag() { return m_secondFlag; }

void VBaseReader::SetTimeout(int milliseconds) { m_timeout = milliseconds; }

void VBaseReader::SetRequestData(const void* data, int bytes) {
    // The pointer is stored, not the bytes: the caller's buffer must live as long as the request
    // data may be used.
    m_requestData = data;
    m_requestSize = bytes;
}

// Takes names and values in turn, separated by '|'. A last name without a value gets "": "a|1|b"
// sets a to "1" and b to "".
void VBaseReader::SetProperties(const wchar_t* pairs) {
    KLStringArray items;
    items.Split(pairs, L"|", false);
    const int count = items.GetCount();
    for (int i = 0; i < count; i += 2) {
        // Through the virtual table, so that a derived reader sees each pair.
        SetProperty(items[i].GetText(), i + 1 < count ? items[i + 1].GetText() : L"");
    }
}

void VBaseReader::SetProperty(const wchar_t* name, const wchar_t* value) {
    // Copied before the map is touched, so a value pointing into the map's own text is read before
    // anything there changes. An existing name gets the new value, and a null name counts as "".
    KLString copy(value);
    bool added = false;
    m_properties.FindOrAdd(name ? name : L"", added)->value = copy;
}

// An unknown name gives a new empty string, the same answer as for a property set to "".
KLBstrHolder VBaseReader::GetProperty(const wchar_t* name) {
    KLString value;
    if (m_properties.entries > 0) m_properties.FindValue(name ? name : L"", value);
    return NewBstr(value);
}

void VBaseReader::SetFirstFlag(bool value) { m_firstFlag = value; }

int VBaseReader::Reserved4() { return 0; }

bool VBaseReader::Reserved5() { return false; }

bool VBaseReader::Reserved6() { return false; }

void VBaseReader::SetListener(IKLReaderListener* listener) { m_listener = listener; }

bool VBaseReader::Abort() { return false; }

bool VBaseReader::Reserved7() { return false; }

double VBaseReader::Reserved8() { return -1.0; }

int VBaseReader::Reserved9() { return 0; }

// Origin 1 counts from position, 2 from the end, anything else from the start. The result is never
// negative but may lie beyond the end, as the size is no upper limit.
int64_t VBaseReader::ResolveSeekTarget(int64_t position, int64_t offset, int origin) {
    // Offsets and sizes come from callers and other DLLs: saturate rather
    // than overflow.
    int64_t target;
    // Near the upper limit the sum stays at INT64_MAX: position INT64_MAX - 10 with offset 100
    // gives INT64_MAX.
    if (origin == 1) {
        if (__builtin_add_overflow(position, offset, &target)) target = offset < 0 ? 0 : kInt64Max;
    } else if (origin == 2) {
        // INT64_MIN has no magnitude of its own: it counts as the largest.
        const int64_t distance = offset == INT64_MIN ? kInt64Max : (offset < 0 ? -offset : offset);
        // The sign of the offset does not matter from the end: with size 1000, both -100 and 100
        // give 900. An unknown size of -1 ends at 0.
        if (__builtin_sub_overflow(GetSize(), distance, &target)) target = 0;
    } else {
        target = offset;
    }
    return target < 0 ? 0 : target;
}

// ---------------------------------------------------------------------------
// CWrappingReader

int CWrappingReader::GetState() { return m_wrapped->GetState(); }
bool CWrappingReader::OpenForWriting() { return m_wrapped->OpenForWriting(); }
bool CWrappingReader::Open() { return m_wrapped->Open(); }
void CWrappingReader::Close() { m_wrapped->Close(); }
int CWrappingReader::Read(void* buffer, int bytes) { return m_wrapped->Read(buffer, bytes); }
int CWrappingReader::Write(const void* buffer, int bytes) { return m_wrapped->Write(buffer, bytes); }
int64_t CWrappingReader::GetSize() { return m_wrapped->GetSize(); }
// Forwarded rather than derived from GetSize, so that an override in the wrapped reader counts.
int64_t CWrappingReader::GetSizeOrZero() { return m_wrapped->GetSizeOrZero(); }
int64_t CWrappingReader::GetPosition() { return m_wrapped->GetPosition(); }
int CWrappingReader::Seek(int64_t offset, int origin) { return m_wrapped->Seek(offset, origin); }
void CWrappingReader::Reserved1() { m_wrapped->Reserved1(); }
bool CWrappingReader::Reserved2() { return m_wrapped->Reserved2(); }
bool CWrappingReader::IsUnseekable() { return m_wrapped->IsUnseekable(); }
bool CWrappingReader::IsRemoteStream() { return m_wrapped->IsRemoteStream(); }
bool CWrappingReader::GetSecondFlag() { return m_wrapped->GetSecondFlag(); }
void CWrappingReader::Reserved3() { m_wrapped->Reserved3(); }
KLBstrHolder CWrappingReader::GetResponseValue(const wchar_t* name) {
    return m_wrapped->GetResponseValue(name);
}
void CWrappingReader::SetTimeout(int milliseconds) { m_wrapped->SetTimeout(milliseconds); }
void CWrappingReader::SetRequestData(const void* data, int bytes) { m_wrapped->SetRequestData(data, bytes); }
// The text goes on unsplit: the wrapped reader takes it apart, and the pairs do not pass through
// this object's SetProperty.
void CWrappingReader::SetProperties(const wchar_t* pairs) { m_wrapped->SetProperties(pairs); }
void CWrappingReader::SetProperty(const wchar_t* name, const wchar_t* value) {
    m_wrapped->SetProperty(name, value);
}
KLBstrHolder CWrappingReader::GetProperty(const wchar_t* name) { return m_wrapped->GetProperty(name); }
bool CWrappingReader::Abort() { return m_wrapped->Abort(); }
bool CWrappingReader::Reserved7() { return m_wrapped->Reserved7(); }

// The flag is neither stored nor passed on, so the wrapped reader keeps its own setting.
void CWrappingReader::SetFirstFlag(bool) {}
