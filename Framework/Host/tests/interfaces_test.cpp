// The interfaces are shared with DLLs built elsewhere, which find each
// operation by its virtual-table slot: an operation inserted, dropped or moved
// here would silently call the wrong one there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "KLAudioApi.h"
#include "KLDllApi.h"
#include "KLHostApi.h"
#include "KLImageApi.h"
#include "KLReaderApi.h"
#include "KLToolsApi.h"

namespace {

// The Itanium C++ ABI that GCC uses on Windows too: a pointer to a virtual
// member function holds 1 + the byte offset of its slot.
template <typename F>
long SlotOf(F f) {
    // In this ABI such a pointer is two words, the function part and an adjustment of the object
    // pointer. An ABI with another size stops the compilation here instead of giving wrong slot
    // numbers.
    static_assert(sizeof(F) == 2 * sizeof(void*));
    uintptr_t word;
    // A member pointer cannot be cast to an integer, so its bytes are copied. Only the first word
    // is taken, because the adjustment says nothing about the slot.
    std::memcpy(&word, &f, sizeof word);
    // For a function that is not virtual the word holds the function's address, whose low bit is
    // normally clear, so an operation that lost its virtual keyword is reported here.
    EXPECT_EQ(word & 1, 1u) << "not a virtual operation";
    // Slots count from zero. With 8-byte pointers the third slot lies at offset 16, so the word is
    // 17 and the result (17 - 1) / 8 = 2.
    return static_cast<long>((word - 1) / sizeof(void*));
}

// Slots of the operations in the order given, which must follow one another
// from `first` on.
void ExpectConsecutive(const std::vector<long>& slots, long first) {
    // With first = 2, the entry at index 0 must be in slot 2 and the one at index 3 in slot 5. The
    // number printed on failure is the index in the list, not the slot.
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], first + static_cast<long>(i)) << "operation " << i;
}

// A virtual destructor takes two slots (complete and deleting).
constexpr long kAfterDestructor = 2;

TEST(InterfaceLayoutTest, Reader) {
    using R = IKLReader;
    // The reserved operations are listed because they take up slots like the others; dropping one
    // would move everything after it. The 31 operations fill slots 2 to 32. One appended after the
    // last would move none of them and so pass.
    ExpectConsecutive({SlotOf(&R::GetState),      SlotOf(&R::OpenForWriting), SlotOf(&R::Open),
                       SlotOf(&R::Close),         SlotOf(&R::Read),           SlotOf(&R::Write),
                       SlotOf(&R::GetSize),       SlotOf(&R::GetSizeOrZero),  SlotOf(&R::GetPosition),
                       SlotOf(&R::Seek),          SlotOf(&R::Reserved1),      SlotOf(&R::Reserved2),
                       SlotOf(&R::IsUnseekable),  SlotOf(&R::IsRemoteStream), SlotOf(&R::GetSecondFlag),
                       SlotOf(&R::Reserved3),     SlotOf(&R::GetResponseValue), SlotOf(&R::SetTimeout),
                       SlotOf(&R::SetRequestData), SlotOf(&R::SetProperties), SlotOf(&R::SetProperty),
                       SlotOf(&R::GetProperty),   SlotOf(&R::SetFirstFlag),   SlotOf(&R::Reserved4),
                       SlotOf(&R::Reserved5),     SlotOf(&R::Reserved6),      SlotOf(&R::SetListener),
                       SlotOf(&R::Abort),         SlotOf(&R::Reserved7),      SlotOf(&R::Reserved8),
                       SlotOf(&R::Reserved9)},
                      kAfterDestructor);
    // The listener has a virtual destructor declared before its operation, which puts the
    // operation in the same slot as the reader's first one.
    EXPECT_EQ(SlotOf(&IKLReaderListener::ReaderDestroyed), kAfterDestructor);
}

TEST(InterfaceLayoutTest, BoundaryCarriers) {
    // No destructor slot: they are never deleted by the other side.
    ExpectConsecutive({SlotOf(&IKLDllString::GetText), SlotOf(&IKLDllString::SetText),
                       SlotOf(&IKLDllString::Clear), SlotOf(&IKLDllString::BeginWrite),
                       SlotOf(&IKLDllString::EndWrite)},
                      0);
    // The buffer is an interface of its own with its own table, so its count starts at zero again.
    ExpectConsecutive({SlotOf(&IKLDllBuffer::SetSize), SlotOf(&IKLDllBuffer::GetData),
                       SlotOf(&IKLDllBuffer::GetSize)},
                      0);
}

TEST(InterfaceLayoutTest, HostAndSink) {
    // Placeholders stand before and between the operations the plug-in calls.
    EXPECT_EQ(SlotOf(&IKLPluginHost::OpenReader), 1);
    // Slots 0 and 2 belong to placeholders. Removing either would shift MakeImagePath down, and
    // removing the first would shift OpenReader as well.
    EXPECT_EQ(SlotOf(&IKLPluginHost::MakeImagePath), 3);
    EXPECT_EQ(SlotOf(&IKLStringSink::PutText), 1);
}

TEST(InterfaceLayoutTest, ToolsLibrary) {
    using T = IKLTools;
    // The library object has no destructor ahead of its operations, so these 14 fill slots 0 to
    // 13. Implementations such as the test doubles may declare destructors of their own without
    // moving them.
    ExpectConsecutive({SlotOf(&T::Initialize), SlotOf(&T::Uninitialize), SlotOf(&T::OnModuleExit),
                       SlotOf(&T::GetStringHelper), SlotOf(&T::GetTranslator), SlotOf(&T::GetProductInfo),
                       SlotOf(&T::GetLogger), SlotOf(&T::GetWaitMessageFactory), SlotOf(&T::GetDateHelper),
                       SlotOf(&T::GetFileSystemHelper), SlotOf(&T::GetReaderForPath),
                       SlotOf(&T::OpenSettingsSection), SlotOf(&T::CreateDecoder),
                       SlotOf(&T::OnInstallFolderStored)},
                      0);
    using D = IKLDateHelper;
    // Nine operations in slots 0 to 8. The long and short name functions alternate, and swapping
    // such a pair would still compile for callers while returning the wrong form of the name.
    ExpectConsecutive({SlotOf(&D::ParseDate), SlotOf(&D::GetDayName), SlotOf(&D::GetShortDayName),
                       SlotOf(&D::GetMonthName), SlotOf(&D::GetShortMonthName), SlotOf(&D::GetAmPm),
                       SlotOf(&D::GetShortAmPm), SlotOf(&D::GetAgoText), SlotOf(&D::GetDateOrder)},
                      0);
    ExpectConsecutive({SlotOf(&IKLFileSystemHelper::IsPathUsable), SlotOf(&IKLFileSystemHelper::PathExists),
                       SlotOf(&IKLFileSystemHelper::FileExists)},
                      0);
    // The helpers have no destructor slot: their one operation comes first.
    for (long slot : {SlotOf(&IKLStringHelper::FindNoCase), SlotOf(&IKLTranslator::Translate),
                      SlotOf(&IKLProductInfo::GetDataFolder), SlotOf(&IKLLogger::Log),
                      SlotOf(&IKLWaitMessageFactory::Create)})
        EXPECT_EQ(slot, 0);
    // The callback's destructor comes after its one operation.
    EXPECT_EQ(SlotOf(&IKLWaitMessageCallback::OnCancel), 0);
    // Objects the caller owns start with their destructor.
    EXPECT_EQ(SlotOf(&IKLWaitMessage::SetText), kAfterDestructor);
    // Slots 2 to 4. Moving the destructor below these operations would shift them down by two and
    // also change the slots used when the caller deletes the section.
    ExpectConsecutive({SlotOf(&IKLSettingsSection::GetInt), SlotOf(&IKLSettingsSection::GetString),
                       SlotOf(&IKLSettingsSection::ReportBadValue)},
                      kAfterDestructor);
    // Two operations with different parameters: if they changed places, a caller built with the
    // old order would pass a path where a data pointer and a length are expected.
    ExpectConsecutive({SlotOf(&IKLDecoderFactory::OpenFile), SlotOf(&IKLDecoderFactory::OpenMemory)},
                      kAfterDestructor);
    EXPECT_EQ(SlotOf(&IKLDecoderStream::Read), kAfterDestructor);
}

TEST(InterfaceLayoutTest, ImageLibrary) {
    // The application object starts directly with its operations, whereas the images it creates
    // have a destructor in front, as the check of Load shows.
    ExpectConsecutive({SlotOf(&IKLImageApp::Initialize), SlotOf(&IKLImageApp::Uninitialize),
                       SlotOf(&IKLImageApp::CreateImage)},
                      0);
    // Placeholders lie between the operations the plug-in calls.
    EXPECT_EQ(SlotOf(&IKLImage::Load), kAfterDestructor);
    // From here on only the relative order is checked, not exact slots. A change in the number of
    // placeholders between two of these operations keeps the order and is not noticed.
    EXPECT_LT(SlotOf(&IKLImage::Load), SlotOf(&IKLImage::SaveJpegToBuffer));
    EXPECT_LT(SlotOf(&IKLImage::SaveJpegToBuffer), SlotOf(&IKLImage::GetWidth));
    EXPECT_LT(SlotOf(&IKLImage::GetWidth), SlotOf(&IKLImage::GetHeight));
    EXPECT_LT(SlotOf(&IKLImage::GetHeight), SlotOf(&IKLImage::CanEncode));
    EXPECT_LT(SlotOf(&IKLImage::CanEncode), SlotOf(&IKLImage::GetFormat));
}

TEST(InterfaceLayoutTest, AudioInputAndFileInformation) {
    // Both audio interfaces begin with a destructor, so their operations start at slot 2: five for
    // the input, six for the file information. RunCommand exists in both but in different slots, 5
    // and 7.
    ExpectConsecutive({SlotOf(&IKLAudioInput::Open), SlotOf(&IKLAudioInput::GetInfo),
                       SlotOf(&IKLAudioInput::SetInfo), SlotOf(&IKLAudioInput::RunCommand),
                       SlotOf(&IKLAudioInput::Read)},
                      kAfterDestructor);
    ExpectConsecutive({SlotOf(&IKLAudioFileInfo::GetField), SlotOf(&IKLAudioFileInfo::SetField),
                       SlotOf(&IKLAudioFileInfo::GetInfoText), SlotOf(&IKLAudioFileInfo::Open),
                       SlotOf(&IKLAudioFileInfo::Close), SlotOf(&IKLAudioFileInfo::RunCommand)},
                      kAfterDestructor);
}

// A slot in the right place with another width of argument or result still
// breaks the other side (a 32-bit size, a bool where an int is read), so the
// types the other DLLs rely on are pinned at compile time as well.
template <auto Member, typename Expected>
constexpr bool kHasType = std::is_same_v<decltype(Member), Expected>;

using R = IKLReader;
// The comparison is exact: it covers the result, the parameters, const and the class that declares
// the operation. Moving an operation into a base class would therefore fail too, since the
// pointer's type would name the base.
static_assert(kHasType<&R::GetState, int (R::*)()>);
static_assert(kHasType<&R::OpenForWriting, bool (R::*)()>);
static_assert(kHasType<&R::Open, bool (R::*)()>);
static_assert(kHasType<&R::Close, void (R::*)()>);
// Counts for a single transfer are int, while sizes and positions below are 64-bit, so a stream
// may be larger than one call can move.
static_assert(kHasType<&R::Read, int (R::*)(void*, int)>);
static_assert(kHasType<&R::Write, int (R::*)(const void*, int)>);
static_assert(kHasType<&R::GetSize, int64_t (R::*)()>);
static_assert(kHasType<&R::GetSizeOrZero, int64_t (R::*)()>);
static_assert(kHasType<&R::GetPosition, int64_t (R::*)()>);
// The offset is 64-bit but the result is an int, so the new position is not something a caller can
// take from it in full; GetPosition returns 64 bits.
static_assert(kHasType<&R::Seek, int (R::*)(int64_t, int)>);
static_assert(kHasType<&R::Reserved1, void (R::*)()>);
static_assert(kHasType<&R::Reserved2, bool (R::*)()>);
static_assert(kHasType<&R::IsUnseekable, bool (R::*)()>);
static_assert(kHasType<&R::IsRemoteStream, bool (R::*)()>);
static_assert(kHasType<&R::GetSecondFlag, bool (R::*)()>);
static_assert(kHasType<&R::Reserved3, void (R::*)()>);
// The holder is returned by value. A caller built for a pointer or a reference would misread the
// result.
static_assert(kHasType<&R::GetResponseValue, KLBstrHolder (R::*)(const wchar_t*)>);
static_assert(kHasType<&R::SetTimeout, void (R::*)(int)>);
static_assert(kHasType<&R::SetRequestData, void (R::*)(const void*, int)>);
static_assert(kHasType<&R::SetProperties, void (R::*)(const wchar_t*)>);
static_assert(kHasType<&R::SetProperty, void (R::*)(const wchar_t*, const wchar_t*)>);
static_assert(kHasType<&R::GetProperty, KLBstrHolder (R::*)(const wchar_t*)>);
static_assert(kHasType<&R::SetFirstFlag, void (R::*)(bool)>);
static_assert(kHasType<&R::Reserved4, int (R::*)()>);
static_assert(kHasType<&R::Reserved5, bool (R::*)()>);
static_assert(kHasType<&R::Reserved6, bool (R::*)()>);
static_assert(kHasType<&R::SetListener, void (R::*)(IKLReaderListener*)>);
static_assert(kHasType<&R::Abort, bool (R::*)()>);
static_assert(kHasType<&R::Reserved7, bool (R::*)()>);
// The one floating-point result here. On 64-bit Windows it comes back in a different register from
// an integer, so even an unused placeholder keeps its type.
static_assert(kHasType<&R::Reserved8, double (R::*)()>);
static_assert(kHasType<&R::Reserved9, int (R::*)()>);

using A = IKLAudioInput;
static_assert(kHasType<&A::Open, int (A::*)(const wchar_t*)>);
// Text goes out through a sink supplied by the caller, and the result is an int; the file
// information's GetField also fills a sink but returns bool.
static_assert(kHasType<&A::GetInfo, int (A::*)(int, IKLStringSink*)>);
static_assert(kHasType<&A::SetInfo, int (A::*)(int, const wchar_t*)>);
static_assert(kHasType<&A::RunCommand, int (A::*)(int)>);
static_assert(kHasType<&A::Read, int (A::*)(void*, int)>);
using F = IKLAudioFileInfo;
static_assert(kHasType<&F::GetField, bool (F::*)(const wchar_t*, IKLStringSink*)>);
static_assert(kHasType<&F::SetField, bool (F::*)(const wchar_t*, const wchar_t*)>);
static_assert(kHasType<&F::GetInfoText, bool (F::*)(IKLStringSink*)>);
static_assert(kHasType<&F::Open, bool (F::*)(const wchar_t*)>);
static_assert(kHasType<&F::Close, bool (F::*)()>);
static_assert(kHasType<&F::RunCommand, int (F::*)(int)>);

// String lengths are 32-bit, while the buffer's sizes below are 64-bit. On Windows int and int32_t
// are the same type under GCC, so exchanging those two spellings does not fail these checks.
static_assert(kHasType<&IKLDllString::SetText, void (IKLDllString::*)(const wchar_t*, int32_t)>);
static_assert(kHasType<&IKLDllString::BeginWrite, wchar_t* (IKLDllString::*)(int32_t, bool)>);
static_assert(kHasType<&IKLDllString::EndWrite, void (IKLDllString::*)(int32_t)>);
static_assert(kHasType<&IKLDllBuffer::SetSize, void (IKLDllBuffer::*)(int64_t)>);
static_assert(kHasType<&IKLDllBuffer::GetData, uint8_t* (IKLDllBuffer::*)()>);
static_assert(kHasType<&IKLDllBuffer::GetSize, int64_t (IKLDllBuffer::*)()>);

static_assert(kHasType<&IKLPluginHost::OpenReader, IKLReader* (IKLPluginHost::*)(const wchar_t*, bool, int)>);
static_assert(kHasType<&IKLStringSink::PutText, int (IKLStringSink::*)(const wchar_t*, int)>);
static_assert(kHasType<&IKLDecoderFactory::OpenMemory,
                       IKLDecoderStream* (IKLDecoderFactory::*)(const uint8_t*, int32_t)>);
// The capacity and the result are both signed 32-bit, so one read can deliver at most
// 2,147,483,647 bytes.
static_assert(kHasType<&IKLDecoderStream::Read, int32_t (IKLDecoderStream::*)(uint8_t*, int32_t)>);
static_assert(kHasType<&IKLImage::SaveJpegToBuffer, bool (IKLImage::*)(IKLDllBuffer*, int, int)>);
// The check sees the sequence of types and not the meaning of the parameters: exchanging two of
// the three adjacent bools would still pass, so their order needs care when this is edited.
static_assert(kHasType<&IKLWaitMessageFactory::Create,
                       IKLWaitMessage* (IKLWaitMessageFactory::*)(const wchar_t*, int, int, bool, bool, bool,
                                                                  IKLWaitMessageCallback*, bool, int)>);

}  // namespace
